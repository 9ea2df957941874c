#pragma once

#include <juce_core/juce_core.h>

#include <nng/nng.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace Brisant4
{

class MainApplication;
class PluginScanMessage;
class SerializableMessage;

// The host's end of the engine connection: dials the engine's nng endpoint once, receives its
// requests, hands plugin work to the message thread and sends replies and event reports. When
// the connection cannot be made or ends, the host quits.
//
// Threads: run() on "IPC Server Thread"; the receive loop (dispatch) and the send loop on their
// own threads; nng's completion and pipe callbacks on its threads. Each channel's queue is
// guarded by its own mutex.
class IPCServer : private juce::Thread
{
public:
    explicit IPCServer(MainApplication& app);
    ~IPCServer() override;

    using juce::Thread::startThread;

    // Serializes the message into a new transport message and queues it. Any thread; the caller
    // keeps the message object.
    void sendMessage(const SerializableMessage& message);

private:
public:
    // The most bytes of audio blocks waiting for the message thread, and of messages waiting to
    // be sent to the engine: a hung plugin or engine must not make the host queue without end.
    static constexpr std::uint64_t queueLimitBytes = 256ull << 20;

private:
    struct Channel
    {
        nng_aio* aio = nullptr;
        std::mutex mutex;
        std::condition_variable condition;
        std::deque<nng_msg*> queue;
        std::uint64_t queuedBytes = 0;  // of the send channel's queue; guarded by mutex
    };

    // One kind of log line that can repeat at the engine's pace: the first is written, then at
    // most one a second with the count of those left out. Any thread.
    class ThrottledLog
    {
    public:
        void write(const juce::String& line);

    private:
        std::mutex mutex;
        juce::uint32 lastWritten = 0;
        bool written = false;
        int suppressed = 0;
    };

    void run() override;
    void receiveLoop();
    void sendLoop();
    void dispatch(const void* body, std::size_t size);
    void dispatchProcessorOperation(std::shared_ptr<SerializableMessage> message);
    void dispatchScan(const PluginScanMessage& request);
    void sendKnownPlugins();
    void sendSlotList();

    static void onSendComplete(void* self);
    static void onReceiveComplete(void* self);
    static void onPipeRemoved(nng_pipe pipe, nng_pipe_ev event, void* self);

    // Stops both loops and joins their threads; only the first call acts. Returns whether this
    // call did it.
    bool shutDownConnection();
    void joinWorkerThreads();
    static void quitApplication(bool withLogLine);

    nng_socket socket = NNG_SOCKET_INITIALIZER;
    Channel sendChannel;
    Channel receiveChannel;
    std::unique_ptr<std::thread> receiverThread;
    std::unique_ptr<std::thread> senderThread;
    MainApplication& app;
    std::atomic<bool> stopping { false };
    // Sample bytes of the blocks posted to the message thread and not processed yet.
    std::atomic<std::uint64_t> blockBytesQueued { 0 };
    ThrottledLog refusedBlockLog;
    ThrottledLog droppedSendLog;

    std::mutex workerThreadsLock;

    JUCE_DECLARE_NON_COPYABLE(IPCServer)
};

} // namespace Brisant4
