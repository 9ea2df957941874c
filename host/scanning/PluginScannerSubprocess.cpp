// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/PluginScannerSubprocess.h"

#include "host/scanning/HostDataFolder.h"
#include "host/scanning/Lv2ScanFormat.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace Brisant4
{

// Answers scan requests from the host process with XML lists of the plugin classes found in a
// file. A request is tried at once on the thread that delivers it; if its format needs the message
// thread, it is queued and handleAsyncUpdate scans it there. Both paths run doScan, which sends a
// notice per class, and then sendResults, which closes the request with one list. Both hold
// `mutex` for the whole scan, so scans, replies and their log lines do not interleave.
PluginScannerSubprocess::PluginScannerSubprocess()
    : scanLog (std::fopen (hostDataFolder().getChildFile ("doscan.txt").getFullPathName().toRawUTF8(), "a"),
               &std::fclose)
{
    formatManager.addFormat (new juce::VST3PluginFormat());
}

PluginScannerSubprocess::~PluginScannerSubprocess()
{
    // An update still queued must not reach an object that is being destroyed.
    cancelPendingUpdate();
}

bool PluginScannerSubprocess::initialiseFromCommandLine (const juce::String& commandLine)
{
    if (! ChildProcessWorker::initialiseFromCommandLine (commandLine, scannerWorkerIdentifier))
        return false;

    // A worker stuck inside a plugin never hears that its connection ended (that news arrives on
    // the message thread the plugin holds), so it watches for its host to go away by itself.
    std::thread ([host = getppid()]
    {
        // When the host ends, the system gives this process another parent, so a changed parent
        // number means the host is gone.
        while (getppid() == host)
            std::this_thread::sleep_for (std::chrono::milliseconds (500));

        // Ends the process without running destructors or exit handlers, which could wait for the
        // thread stuck in the plugin.
        std::_Exit (0);
    }).detach();

    return true;
}

void PluginScannerSubprocess::handleMessageFromCoordinator (const juce::MemoryBlock& request)
{
    if (request.isEmpty())
        return;

    const std::lock_guard<std::mutex> guard (mutex);
    juce::OwnedArray<juce::PluginDescription> results;

    if (doScan (request, results))
    {
        sendResults (results);
        return;
    }

    // A doScan that returns false has found nothing and sent no class notices, so running the same
    // request again repeats no reply.
    pendingRequests.push_back (request);
    triggerAsyncUpdate();
}

// Several triggers can be merged into one callback, so the loop drains the queue. The lock is
// taken afresh each round, letting the connection thread in between scans.
void PluginScannerSubprocess::handleAsyncUpdate()
{
    for (;;)
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (pendingRequests.empty())
            return;

        juce::OwnedArray<juce::PluginDescription> results;
        // The return value is not needed: nothing can be put off any further on the message
        // thread. An unknown format leaves the results empty, and the host still gets its closing
        // list.
        doScan (pendingRequests.front(), results);
        sendResults (results);
        pendingRequests.pop_front();
    }
}

void PluginScannerSubprocess::handleConnectionLost()
{
    juce::JUCEApplicationBase::quit();
}

bool PluginScannerSubprocess::doScan (const juce::MemoryBlock& request, juce::OwnedArray<juce::PluginDescription>& results)
{
    writeLog ("----> start do scan");

    // The stream reads the request's own memory without copying it. The two strings come out in
    // the order they were packed, each ending at its zero byte: format name first, then path.
    juce::MemoryInputStream stream (request, false);
    const auto formatName = stream.readString();
    const auto fileOrIdentifier = stream.readString();

    juce::OwnedArray<juce::PluginDescription> found;
    bool scanned = false;

    if (formatName == Lv2ScanFormat::formatName)
    {
        // Metadata only, so any thread will do.
        writeLog ("------> clearing");
        juce::StringArray refusals;
        found = lv2.describeBundle (juce::File (fileOrIdentifier), refusals);

        for (const auto& refusal : refusals)
            writeLog ("------> not listed: " + refusal);

        scanned = true;
    }
    else if (auto* format = findFormat (formatName))
    {
        // The format decides from a description, so a bare one with just the path is enough to ask
        // it.
        juce::PluginDescription wanted;
        wanted.fileOrIdentifier = fileOrIdentifier;

        // Formats that create their instances with a blocked message thread (VST3 among them)
        // are scanned only on the message thread.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread()
            || format->requiresUnblockedMessageThreadDuringCreation (wanted))
        {
            writeLog ("------> clearing");
            format->findAllTypesForFile (found, fileOrIdentifier);
            scanned = true;
        }
    }

    // The formats list a file's classes all at once, so the per-class notices follow the list.
    for (auto* description : found)
    {
        sendIntermediateResult (*description);
        // A copy, because `found` deletes its own descriptions when this method returns, while the
        // caller still has to send `results`.
        results.add (new juce::PluginDescription (*description));
    }

    writeLog ("------> returning result: " + juce::String (results.size()));
    return scanned;
}

juce::AudioPluginFormat* PluginScannerSubprocess::findFormat (const juce::String& name)
{
    for (auto* candidate : formatManager.getFormats())
        if (candidate->getName() == name)
            return candidate;

    return nullptr;
}

// Sent even when nothing was found: an empty "LIST" is what tells the host that the request is
// finished.
void PluginScannerSubprocess::sendResults (const juce::OwnedArray<juce::PluginDescription>& results)
{
    juce::XmlElement list ("LIST");

    for (auto* description : results)
        list.addChildElement (description->createXml().release());

    const auto sent = sendDocument (list);
    const auto firstName = results.isEmpty() ? juce::String() : results.getFirst()->name;
    writeLog ("|-> SendResults: " + juce::String (results.size()) + " " + firstName + " " + (sent ? "1" : "0"));
}

void PluginScannerSubprocess::sendIntermediateResult (const juce::PluginDescription& description)
{
    juce::XmlElement list ("INTERLIST");
    list.addChildElement (description.createXml().release());

    const auto sent = sendDocument (list);
    writeLog ("|-> sendIntermediateResult: " + description.name + " " + (sent ? "1" : "0"));
}

// The byte count leaves out the terminating zero, so the receiver must take the text's length from
// the message size.
bool PluginScannerSubprocess::sendDocument (const juce::XmlElement& document)
{
    const auto text = document.toString();
    return sendMessageToCoordinator (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

// Does nothing when the log could not be opened, so scanning does not depend on it.
void PluginScannerSubprocess::writeLog (const juce::String& line)
{
    // Flushed line by line: the next thing a plugin does may be to crash the process.
    if (scanLog == nullptr)
        return;

    std::fputs ((line + "\n").toRawUTF8(), scanLog.get());
    std::fflush (scanLog.get());
}

} // namespace Brisant4
