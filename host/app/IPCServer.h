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
    struct Channel
    {
        nng_aio* aio = nullptr;
        std::mutex mutex;
        std::condition_variable condition;
        std::deque<nng_msg*> queue;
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

    std::mutex workerThreadsLock;

    JUCE_DECLARE_NON_COPYABLE(IPCServer)
};

} // namespace Brisant4
