// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/CustomPluginScanner.h"

namespace Brisant4
{

// Lists the plugins of one file at a time, either directly through the format or by asking a
// worker process. scanInWorker starts or reuses the worker, sends it the format name and the file,
// and loops over its answers: interim ones update app.foundName, the final one fills result. The
// worker is kept from file to file and dropped after a failure or at the end of the scan. If a job
// leaves while an answer is still due, workerBusy tells the next call to replace the worker before
// it sends anything.
CustomPluginScanner::CustomPluginScanner (ScanStatus& status, const PluginLoadBlacklist* refused, juce::File executable,
                                          bool inProcess, int waits)
    : app (status), blacklist (refused), workerExecutable (std::move (executable)), scanInProcess (inProcess), waitsPerFile (waits)
{
}

CustomPluginScanner::~CustomPluginScanner() = default;

// The return value is a verdict on the file: false makes the plugin list blacklist it, while true
// with an empty result does not.
bool CustomPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& fileOrIdentifier)
{
    if (scanInProcess)
    {
        superprocess.reset();
        format.findAllTypesForFile (result, fileOrIdentifier);
        return true;
    }

    if (! scanInWorker (format.getName(), result, fileOrIdentifier))
    {
        // Whatever state the worker is in, the next file gets a fresh one.
        superprocess.reset();
        return false;
    }

    return true;
}

void CustomPluginScanner::scanFinished()
{
    superprocess.reset();
}

bool CustomPluginScanner::scanInWorker (const juce::String& formatName,
                                        juce::OwnedArray<juce::PluginDescription>& result,
                                        const juce::String& fileOrIdentifier)
{
    // A worker still busy with a file abandoned earlier would answer for that file.
    if (workerBusy)
    {
        superprocess.reset();
        workerBusy = false;
    }

    if (superprocess == nullptr)
    {
        superprocess = std::make_unique<Superprocess> (workerExecutable);
        juce::Logger::writeToLog (superprocess->isStarted() ? "Subprocess started!" : "Fail to start subprocess.");
    }

    juce::MemoryBlock request;
    {
        // The inner scope destroys the stream before the block is sent, which trims the block to
        // the bytes written. The worker has to read the two strings in this order.
        juce::MemoryOutputStream stream (request, false);
        stream.writeString (formatName);
        stream.writeString (fileOrIdentifier);
    }

    juce::Logger::writeToLog ("Trying to scan " + fileOrIdentifier);

    if (! superprocess->sendRequest (request))
    {
        juce::Logger::writeToLog ("Fail to send message to subprocess worker.");
        return false;
    }

    // Counts the timeouts for this file; interim answers do not set it back. With waitsPerFile at
    // 6, the sixth timeout gives up, even if names arrived in between.
    for (int waits = 0;;)
    {
        // A job told to exit leaves the file unjudged: not blacklisted, and the worker stays.
        if (shouldExit())
        {
            workerBusy = true;
            return true;
        }

        if (app.stopRequested)
        {
            superprocess.reset();
            return false;
        }

        auto response = superprocess->waitForResponse();

        switch (response.result)
        {
            case Superprocess::WaitResult::timeout:
                juce::Logger::writeToLog ("Timeout waiting response from subprocess worker");

                if (++waits >= waitsPerFile)
                {
                    juce::Logger::writeToLog ("Gave up on " + fileOrIdentifier + ": the scanner worker did not answer in "
                                              + juce::String (waits * 10) + " seconds");
                    superprocess.reset();
                    return false;
                }

                break;

            case Superprocess::WaitResult::connectionLost:
                juce::Logger::writeToLog ("Connection lost: the connection with subprocess worker is lost");
                // No reset is needed here, since findPluginTypesFor drops the worker whenever this
                // method returns false.
                return false;

            case Superprocess::WaitResult::response:
            {
                auto& document = *response.document;

                // An interim answer: its first child may carry a name to show. An unreadable or
                // empty name leaves the previous foundName in place. The break below leaves only
                // the switch, so the loop goes on waiting; a document with another tag is taken as
                // the final list.
                if (document.hasTagName ("INTERLIST"))
                {
                    juce::PluginDescription description;

                    if (auto* child = document.getFirstChildElement())
                        if (description.loadFromXml (*child) && description.name.isNotEmpty())
                            app.foundName = description.name;

                    break;
                }

                for (auto* child : document.getChildIterator())
                {
                    // Owned here until release() hands it to result, so an entry that is
                    // unreadable or refused is freed at the end of its turn.
                    auto description = std::make_unique<juce::PluginDescription>();

                    if (! description->loadFromXml (*child))
                        continue;

                    if (const auto refusal = blacklist != nullptr ? blacklist->refusalFor (*description) : std::nullopt)
                        juce::Logger::writeToLog ("Not listed: " + description->fileOrIdentifier + ": " + *refusal);
                    else
                        result.add (description.release());
                }

                // An empty list is a success too, as when the file holds no plugins or the
                // blacklist refused them all.
                return true;
            }
        }
    }
}

} // namespace Brisant4
