// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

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
// plugin file (format name and path, each zero-terminated; an LV2 request names a plugin URI and
// adds the LV2 folders of the scan), lists the file's plugin classes and replies with an
// "INTERLIST" document per class and one "LIST" document at the end. Requests arrive on the
// connection thread; VST3 files and LV2 plugins are scanned on the message thread. An LV2 plugin
// is also instantiated and run for one block, since reading its description loads none of its
// code: a plugin that crashes or hangs then does so here, and one the host cannot run is not
// listed.
class PluginScannerSubprocess : private juce::ChildProcessWorker,
                                private juce::AsyncUpdater
{
public:
    PluginScannerSubprocess();
    ~PluginScannerSubprocess() override;

    // Takes over the process when the command line is a worker launch from a reachable host.
    bool initialiseFromCommandLine (const juce::String& commandLine);

    // The trial every listed LV2 plugin passes: created and run for one block. Empty when it
    // runs; otherwise why it cannot be used.
    static juce::String tryLv2Plugin (juce::AudioPluginFormat& lv2, const juce::PluginDescription& description);

private:
    void handleMessageFromCoordinator (const juce::MemoryBlock& request) override;
    void handleConnectionLost() override;
    void handleAsyncUpdate() override;

    juce::OwnedArray<juce::PluginDescription> doScan (const juce::MemoryBlock& request);
    juce::AudioPluginFormat* findFormat (const juce::String& name);
    // Reads the folders' bundles into the LV2 format's world, once per distinct folder list.
    void loadLv2Folders (juce::AudioPluginFormat& lv2, const juce::String& folders);
    void sendResults (const juce::OwnedArray<juce::PluginDescription>& results);
    void sendIntermediateResult (const juce::PluginDescription& description);
    bool sendDocument (const juce::XmlElement& document);
    void writeLog (const juce::String& line);

    std::mutex mutex;                               // one request is scanned at a time
    std::deque<juce::MemoryBlock> pendingRequests;  // waiting for the message thread
    juce::AudioPluginFormatManager formatManager;   // VST3 at once; LV2 with the first LV2 request
    juce::String lv2FoldersLoaded;
    // Opened for appending: host, workers and other hosts in the same folder share the file.
    std::unique_ptr<std::FILE, int (*) (std::FILE*)> scanLog;
};

} // namespace Brisant4
