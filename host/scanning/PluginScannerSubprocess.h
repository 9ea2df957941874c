// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "host/scanning/Lv2Descriptions.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

namespace Brisant4
{

// The command-line identifier shared by the host (coordinator) and its scanner workers.
inline constexpr const char* scannerWorkerIdentifier = "pluginScannerProcess";

// The scanner worker: a copy of the host started by Superprocess. It receives one request per
// plugin file (format name and path, each zero-terminated; an LV2 request names a bundle folder),
// lists the file's plugin classes and replies with an "INTERLIST" document per class and one
// "LIST" document at the end. Requests arrive on the connection thread; VST3 files are scanned on
// the message thread, LV2 bundles at once, from their metadata alone (no plugin code runs).
class PluginScannerSubprocess : private juce::ChildProcessWorker,
                                private juce::AsyncUpdater
{
public:
    PluginScannerSubprocess();
    ~PluginScannerSubprocess() override;

    // Takes over the process when the command line is a worker launch from a reachable host.
    bool initialiseFromCommandLine (const juce::String& commandLine);

private:
    void handleMessageFromCoordinator (const juce::MemoryBlock& request) override;
    void handleConnectionLost() override;
    void handleAsyncUpdate() override;

    // False when the request must wait for the message thread.
    bool doScan (const juce::MemoryBlock& request, juce::OwnedArray<juce::PluginDescription>& results);
    juce::AudioPluginFormat* findFormat (const juce::String& name);
    void sendResults (const juce::OwnedArray<juce::PluginDescription>& results);
    void sendIntermediateResult (const juce::PluginDescription& description);
    bool sendDocument (const juce::XmlElement& document);
    void writeLog (const juce::String& line);

    std::mutex mutex;                               // one request is scanned at a time
    std::deque<juce::MemoryBlock> pendingRequests;  // waiting for the message thread
    juce::AudioPluginFormatManager formatManager;   // VST3
    Lv2Descriptions lv2;
    // Opened for appending: host, workers and other hosts in the same folder share the file.
    std::unique_ptr<std::FILE, int (*) (std::FILE*)> scanLog;
};

} // namespace Brisant4
