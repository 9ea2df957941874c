#pragma once

#include "core/Log.h"
#include "core/UvHandle.h"
#include "gui/Drawable.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>
#include <nng/nng.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Brisant4 {
class SerializableMessage;
class PluginScanProgressMessage;
class PluginScanResultMessage;
}  // namespace Brisant4

namespace brisant {

class FolderPicker;
class LoopTaskQueue;

// The engine's client of the plugin host Brisant4: starts and supervises the host process, owns
// the nng endpoint the host dials, keeps the plugin slots, the scan directories and the known
// plugins, and persists them in config.json ("PluginPanel", "pluginState").
//
// Threads:
// - Loop thread (the libuv default loop, which constructs and destroys the panel): every
//   operation below, the process and signal callbacks, the send and receive watches, and the
//   connection handling (onConnected / onDisconnected).
// - nng's notification thread: only the pipe callbacks. They check the peer and hand connection
//   changes to the loop through loopTasks, so that the slots, the lists and the configuration are
//   only ever touched on the loop thread.
// - sendMessage may be called from any thread; off the loop it hands the start of the send watch
//   to the loop.
// - A closing thread per retired socket runs nng_close, which may never return (see
//   retireEndpoint); the destructor waits for those threads for a bounded time only.
//
// Every host process gets a socket of its own on the same address: the socket of a host that
// has gone is retired in the background when its exit is seen, and the next launch listens anew.
class PluginPanel : public Drawable {
public:
    static constexpr std::int32_t slotCount = 2;
    // The most sample bytes of blocks that may wait for the host's answer.
    static constexpr std::uint64_t hostQueueLimitBytes = 256ull << 20;

    // Slot progress states (slotStates).
    enum SlotState : std::uint8_t { idle = 0, ready = 1, loading = 2, processing = 3, unloading = 4 };

    PluginPanel();
    ~PluginPanel() override;
    PluginPanel(const PluginPanel&) = delete;
    PluginPanel& operator=(const PluginPanel&) = delete;

    void draw(Gui& gui) override;

    // --- host process and endpoint ---
    void spawnHost();
    void restartHost(bool restart);
    // Any thread. Serializes the message and queues it for the host.
    void sendMessage(std::unique_ptr<Brisant4::SerializableMessage> message);

    // --- slots and operations ---
    // A block that cannot reach the plugin (too many channels, or hostQueueLimitBytes already
    // waiting for the host) is answered at once as a block of 0 frames; one for an empty or
    // unknown slot gets no answer.
    void processAudio(std::int32_t slot, std::int32_t numSamples, std::int32_t numChannels, bool interleaved,
                      const float* samples);
    // The user's changes of the chain: they end the hold on the slot's stored assignment.
    void loadPlugin(std::int32_t slot, const juce::PluginDescription& description);
    void unloadSlot(std::int32_t slot);
    void toggleEditor(std::int32_t slot);
    void saveDefaultState(std::int32_t slot);
    void clearDefaultState(std::int32_t slot);
    std::optional<juce::PluginDescription> getSlot(std::int32_t slot);
    void notifyPluginStatus(bool saveFirst);
    void handleHostMessage(const Brisant4::SerializableMessage& message);
    void resetSlots();

    // --- scanning ---
    void startScan();
    void cancelScan();
    void addScanDir(const std::string& directory);
    void removeScanDir(std::size_t index);
    void restoreDefaultScanDirs();

    // --- persistence ---
    void saveConfig();
    void restoreConfig();
    static nlohmann::json descriptionToJson(const juce::PluginDescription& description);
    // Nothing when the object is not tagged as a plugin description; throws when it is one that
    // does not load.
    static std::optional<juce::PluginDescription> descriptionFromJson(const nlohmann::json& object);

    // The VST3 folders offered by default: $HOME/.vst3, /usr/lib/vst3, /usr/local/lib/vst3.
    static std::vector<std::string> defaultScanDirs();
    // The LV2 folders offered by default: LV2_PATH's, else $HOME/.lv2, /usr/local/lib/lv2,
    // /usr/lib/lv2 and the system's multiarch /usr/lib/<triplet>/lv2.
    static std::vector<std::string> defaultLv2ScanDirs();

    bool isConnected() const { return connected.load(); }
    bool isHostRunning() const { return hostRunning; }
    bool isListening() const { return listening; }
    // The number of retired sockets whose nng_close has not returned yet.
    std::size_t socketsStillClosing();
    const std::string& endpointAddress() const { return address; }
    std::uint8_t slotState(std::int32_t slot) const;
    bool isEditorBusy() const { return editorBusy; }

    // Scan directory lists, known plugins and scan progress (loop thread).
    std::vector<std::string> predefinedScanDirs;
    std::vector<std::string> userScanDirs;
    std::vector<std::string> predefinedLv2ScanDirs;
    std::vector<juce::PluginDescription> knownPlugins;
    std::vector<std::string> blacklist;
    bool scanning = false;
    float scanProgress = 0.0f;
    std::string lastFound;
    std::string nowChecking;

    // Drawing state (loop thread): the highlighted known-plugin row and the selected directory
    // row (an index into the predefined directories, then the user's, then the predefined LV2
    // ones), -1 for none.
    std::int32_t selectedPluginRow = -1;
    std::int32_t selectedDirIndex = -1;

private:
    // The target of one socket's pipe callbacks; the socket's closing thread keeps it alive after
    // the panel has let go of it.
    struct PipeEventTarget {
        std::mutex lock;                 // held by each pipe callback while it runs
        PluginPanel* panel = nullptr;    // guarded by lock; null once the socket is retired
    };
    // One retired socket being closed on its own thread.
    struct SocketClose {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;  // guarded by lock
    };

    void drawScanProgress();
    void drawSlotColumn(Gui& gui);
    void drawPluginColumn(Gui& gui);
    void openEndpoint();
    int listen();
    void retireEndpoint();
    void awaitSocketCloses(std::chrono::milliseconds grace);
    static PluginPanel* lockPanel(void* arg, std::unique_lock<std::mutex>& guard);
    void ensureSignalWatchers();
    void onHostExit();
    void onHostClosed();
    void onSendReady(int status);
    void onReceiveReady(int status);
    bool receiveOne();
    void startSendWatch();
    bool sendQueued();
    void onConnectionChanged();
    void onConnected();
    void onDisconnected();
    void reapHostAtShutdown();
    void requestLoad(std::int32_t slot, const juce::PluginDescription& description);
    void requestUnload(std::int32_t slot);
    void sendProcessedBlock(const Brisant4::SerializableMessage& message);
    // The answer to a block the plugin did not process: slot, 0 frames, 0 channels.
    void sendUnprocessedBlock(std::int32_t slot);
    void onScanProgress(const Brisant4::PluginScanProgressMessage& message);
    void onScanResult(const Brisant4::PluginScanResultMessage& message);
    bool onLoopThread() const { return std::this_thread::get_id() == loopThread; }

    static void onPipeAdding(nng_pipe pipe, nng_pipe_ev event, void* arg);
    static void onPipeAdded(nng_pipe pipe, nng_pipe_ev event, void* arg);
    static void onPipeRemoved(nng_pipe pipe, nng_pipe_ev event, void* arg);
    static void onSignal(uv_signal_t* handle, int signum);

    // Slots (slotLock guards slots and nothing else; no other lock is taken while it is held).
    std::vector<std::optional<juce::PluginDescription>> slots;
    std::vector<std::uint8_t> slotStates;
    std::mutex slotLock;
    bool editorBusy = false;
    // Per slot (loop thread): true while what config.json stores for the slot is kept as it is,
    // because the engine's view of the slot is not the user's choice: before a host has restored
    // the slot, after the host was lost, and after a restore that did not load. The user's own
    // load or unload of the slot ends it.
    std::vector<bool> storedAssignmentHeld;

    // Host process and endpoint.
    std::atomic<bool> connected{false};
    bool hostRunning = false;
    std::int32_t ipcId = 0;
    std::string ipcEnvironment;
    bool restartOnExit = false;

    std::deque<nng_msg*> sendQueue;  // guarded by sendQueueLock
    std::mutex sendQueueLock;        // guards sendQueue and sendWatchArmed
    bool sendWatchArmed = false;     // guarded by sendQueueLock
    UvHandle<uv_poll_t> sendWatch;   // loop thread
    int sendFd = -1;
    uv_loop_t* loop = nullptr;
    UvHandle<uv_poll_t> recvWatch;  // loop thread
    // The current host's socket and listener (loop thread); none between a host's exit and the
    // next launch.
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    nng_listener listener = NNG_LISTENER_INITIALIZER;
    std::shared_ptr<PipeEventTarget> pipeEvents;
    bool socketOpen = false;
    bool listening = false;
    std::atomic<bool> endpointFailed{false};  // the last listen failed: messages are dropped
    std::vector<std::shared_ptr<SocketClose>> socketCloses;  // loop thread
    std::string address;
    UvHandle<uv_process_t> hostProcess;  // the current host's handle (running or closing)
    uv_process_options_t spawnOptions{};
    std::vector<UvHandle<uv_signal_t>> signalWatchers;

    // The pid of the host this engine spawned: written on the loop by a launch, read by the peer
    // check on nng's thread. The launch holds the lock across the spawn, so a host that dials
    // before uv_spawn has returned is checked against its own pid.
    std::mutex hostPidLock;
    int hostPid = 0;  // guarded by hostPidLock
    std::atomic<int> refusedPeers{0};

    // Connection state as nng reports it (pipe ids; pipeLock guards both), and the pipe the
    // loop has acted on last (loop thread).
    std::mutex pipeLock;
    std::uint32_t livePipe = 0;
    std::uint32_t lastRemovedPipe = 0;
    std::uint32_t appliedPipe = 0;

    std::unique_ptr<FolderPicker> folderPicker;  // "添加目录"
    std::unique_ptr<LoopTaskQueue> loopTasks;  // hands nng-thread work to the loop
    std::thread::id loopThread;
    int decodeFailures = 0;
    std::vector<float> processedBlock;  // loop thread: the type-2 payload being sent
    bool oversizedBlockReported = false;
    LogThrottle failedBlockLog;  // loop thread
    // Blocks sent to the host and not answered yet, oldest first, by their sample bytes; the host
    // answers every block in order (loop thread). A hung host must not make the engine queue
    // blocks without end: beyond hostQueueLimitBytes a block is refused.
    std::deque<std::uint64_t> blocksAwaitingHost;
    std::uint64_t bytesAwaitingHost = 0;
    LogThrottle refusedBlockLog;  // loop thread
};

}  // namespace brisant
