// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "host/app/PluginSlot.h"
#include "host/scanning/Lv2ScanFormat.h"
#include "host/scanning/PluginLoadBlacklist.h"
#include "host/scanning/ScanStatus.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Brisant4
{

class IPCServer;
class PluginScannerSubprocess;
class ProcessAudioBufferMessage;
class ProcessAudioBufferResultMessage;
class ProcessorStateOperationMessage;
class ProcessorStateOperationResultMessage;

// The plugin host application: dials the engine, keeps four plugin slots and runs the engine's
// requests on them. The same executable also runs as a scanner worker (see initialise).
//
// Threads: slots and their plugins, settings and windows belong to the message thread. The nng
// thread that dispatches a received request reads the slot descriptions (getSlotDescriptions, under slotsLock) and the
// scan status members; the scan job on scanPool writes the scan status members.
class MainApplication : public juce::JUCEApplication,
                        public juce::ChangeListener,
                        public juce::AsyncUpdater,
                        public juce::MessageListener,
                        public ScanStatus
{
public:
    static constexpr int numSlots = 4;
    static constexpr double processingSampleRate = 44100.0;
    static constexpr int initialBlockSize = 8192;

    MainApplication();
    ~MainApplication() override;

    static MainApplication& get();

    const juce::String getApplicationName() override { return "Juce Plug-In Host"; }
    const juce::String getApplicationVersion() override { return "dev"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }
    void suspended() override {}
    void resumed() override {}
    void unhandledException(const std::exception*, const juce::String&, int) override {}
    void memoryWarningReceived() override {}
    bool backButtonPressed() override { return false; }

    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    void handleAsyncUpdate() override {}
    void handleMessage(const juce::Message&) override {}

    // Queues a scan job of the given folders on scanPool; returns at once. The IPC server's
    // dispatching thread.
    void startScan(int format, const std::vector<juce::String>& paths);

    // Copies of every known plugin's description, taken under the list's type lock. Any thread.
    std::vector<juce::PluginDescription> getKnownPluginDescriptions();

    // The description of each occupied slot, empty for an empty slot; always numSlots entries.
    // Any thread: it reads a consistent snapshot under slotsLock.
    std::vector<std::optional<juce::PluginDescription>> getSlotDescriptions();

    // Message thread: fills a slot with a new instance of the description (the old plugin goes).
    void createPluginInstance(int slotIndex, const juce::PluginDescription& description);

    // Work the IPC server posts to the message thread.
    void loadPlugin(int slotIndex, const std::optional<juce::PluginDescription>& description,
                    const std::optional<juce::String>& state);
    void unloadPlugin(int slotIndex);
    // The event report an editor operation announces (editorShown, editorHidden or
    // nothingToReport), decided before the operation acts.
    std::uint8_t editorEventFor(std::uint8_t operation, int slotIndex);
    void performEditorOperation(std::uint8_t operation, int slotIndex);
    ProcessorStateOperationResultMessage processStateOperation(const ProcessorStateOperationMessage& request);
    ProcessAudioBufferResultMessage processAudioBuffer(ProcessAudioBufferMessage& request);

    std::unique_ptr<juce::ApplicationProperties> appSettings;

    // The scan status (scanningName, foundName, scanProgress, stopRequested, scanRunning) comes
    // from ScanStatus: shared by the scan job, the IPC server's dispatch and the progress timer.

    juce::KnownPluginList knownPlugins;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<PluginScannerSubprocess> scannerWorker;
    // Message thread: makes the plugins of these LV2 folders loadable into slots.
    void addLv2Folders(const juce::FileSearchPath& folders);

    // The scanners of the last scan, one per format (VST3, LV2); the LV2 one lists plugins
    // through the scan's own LV2 format, which lives as long as the application.
    std::unique_ptr<Lv2ScanFormat> scanLv2Format;
    struct DirectoryScan
    {
        std::unique_ptr<juce::PluginDirectoryScanner> scanner;
        int items = 0; // files or plugins it had to scan when made
    };
    std::vector<DirectoryScan> directoryScanners;
    std::unique_ptr<IPCServer> ipcServer;
    juce::ThreadPool scanPool { 4 };
    std::vector<std::unique_ptr<PluginSlot>> slots;

private:
    PluginSlot* findSlot(int slotIndex) const;
    // Swaps a slot's content under slotsLock; the caller destroys what it gets back outside the
    // lock, so a slow plugin destructor never holds up a slot query.
    std::unique_ptr<PluginSlot> replaceSlot(int slotIndex, std::unique_ptr<PluginSlot> slot);

    std::mutex slotsLock;
    // Plugins that crashed or hung a host when first used; refused by loads and left out of scans.
    std::unique_ptr<PluginLoadBlacklist> loadBlacklist;
    std::array<bool, numSlots> firstBlockPending {}; // message thread: loaded, no block processed yet
    juce::FileSearchPath lv2FoldersRead; // message thread: folders the LV2 format has read
    std::unique_ptr<juce::FileLogger> logger;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainApplication)
};

} // namespace Brisant4
