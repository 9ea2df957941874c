// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/PluginScannerSubprocess.h"

#include "host/scanning/HostDataFolder.h"
#include "host/scanning/Lv2ScanFormat.h"
#include "protocol/Lv2Folders.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace Brisant4
{

PluginScannerSubprocess::PluginScannerSubprocess()
    : scanLog (std::fopen (hostDataFolder().getChildFile ("doscan.txt").getFullPathName().toRawUTF8(), "a"),
               &std::fclose)
{
    formatManager.addFormat (new juce::VST3PluginFormat());
}

PluginScannerSubprocess::~PluginScannerSubprocess()
{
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
        while (getppid() == host)
            std::this_thread::sleep_for (std::chrono::milliseconds (500));

        std::_Exit (0);
    }).detach();

    return true;
}

void PluginScannerSubprocess::handleMessageFromCoordinator (const juce::MemoryBlock& request)
{
    if (request.isEmpty())
        return;

    const std::lock_guard<std::mutex> guard (mutex);
    const auto results = doScan (request);

    if (! results.isEmpty())
    {
        sendResults (results);
        return;
    }

    pendingRequests.push_back (request);
    triggerAsyncUpdate();
}

void PluginScannerSubprocess::handleAsyncUpdate()
{
    for (;;)
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (pendingRequests.empty())
            return;

        sendResults (doScan (pendingRequests.front()));
        pendingRequests.pop_front();
    }
}

void PluginScannerSubprocess::handleConnectionLost()
{
    juce::JUCEApplicationBase::quit();
}

juce::OwnedArray<juce::PluginDescription> PluginScannerSubprocess::doScan (const juce::MemoryBlock& request)
{
    writeLog ("----> start do scan");

    juce::MemoryInputStream stream (request, false);
    const auto formatName = stream.readString();
    const auto fileOrIdentifier = stream.readString();
    const auto lv2Folders = stream.readString();

    auto* format = findFormat (formatName);

    juce::OwnedArray<juce::PluginDescription> results;

    juce::PluginDescription wanted;
    wanted.fileOrIdentifier = fileOrIdentifier;

    // Formats that create their instances with a blocked message thread (VST3 among them) are
    // scanned only on the message thread.
    if (format != nullptr
        && (juce::MessageManager::getInstance()->isThisTheMessageThread()
            || format->requiresUnblockedMessageThreadDuringCreation (wanted)))
    {
        writeLog ("------> clearing");

        const auto isLv2 = formatName == juce::LV2PluginFormat::getFormatName();

        if (isLv2)
            loadLv2Folders (*format, lv2Folders);

        // The format lists a file's classes all at once, so the per-class notices follow the list.
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, fileOrIdentifier);

        for (auto* description : found)
        {
            if (isLv2)
            {
                if (const auto refusal = tryLv2Plugin (*format, *description); refusal.isNotEmpty())
                {
                    writeLog ("------> not listed: " + fileOrIdentifier + ": " + refusal);
                    continue;
                }
            }

            sendIntermediateResult (*description);
            results.add (new juce::PluginDescription (*description));
        }
    }

    writeLog ("------> returning result: " + juce::String (results.size()));
    return results;
}

juce::AudioPluginFormat* PluginScannerSubprocess::findFormat (const juce::String& name)
{
    for (auto* candidate : formatManager.getFormats())
        if (candidate->getName() == name)
            return candidate;

    // Reading every installed LV2 bundle takes a while, so only a worker that scans LV2 pays it.
    if (name == juce::LV2PluginFormat::getFormatName())
    {
        formatManager.addFormat (new juce::LV2PluginFormat());
        return formatManager.getFormat (formatManager.getNumFormats() - 1);
    }

    return nullptr;
}

void PluginScannerSubprocess::loadLv2Folders (juce::AudioPluginFormat& lv2, const juce::String& folders)
{
    // The system's folders come first, so a plugin the host can load is found whatever folders
    // the request names.
    juce::FileSearchPath path;

    for (const auto& folder : lv2Folders())
        path.add (juce::File (folder));

    path.addPath (juce::FileSearchPath (folders));

    if (path.toString() == lv2FoldersLoaded)
        return;

    lv2.searchPathsForPlugins (Lv2ScanFormat::foldersWithBundles (path), false);
    lv2FoldersLoaded = path.toString();
}

juce::String PluginScannerSubprocess::tryLv2Plugin (juce::AudioPluginFormat& lv2, const juce::PluginDescription& description)
{
    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 512;

    juce::String error;
    auto instance = lv2.createInstanceFromDescription (description, sampleRate, blockSize, error);

    if (instance == nullptr)
        return error.isEmpty() ? juce::String ("the plugin could not be created") : error;

    instance->enableAllBuses();
    instance->prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (juce::jmax (1, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()),
                                     blockSize);
    buffer.clear();
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    instance->releaseResources();
    return {};
}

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

bool PluginScannerSubprocess::sendDocument (const juce::XmlElement& document)
{
    const auto text = document.toString();
    return sendMessageToCoordinator (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

void PluginScannerSubprocess::writeLog (const juce::String& line)
{
    // Flushed line by line: the next thing a plugin does may be to crash the process.
    if (scanLog == nullptr)
        return;

    std::fputs ((line + "\n").toRawUTF8(), scanLog.get());
    std::fflush (scanLog.get());
}

} // namespace Brisant4
