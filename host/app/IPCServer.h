// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <nng/nng.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Brisant4
{

class MainApplication;
class PluginScanMessage;
class SerializableMessage;

// The host's end of the engine connection: dials the engine's nng endpoint once, receives its
// requests, hands plugin work to the message thread and sends replies and event reports. When
// the connection cannot be made or ends, the host quits.
//
// Threads: run() on "IPC Server Thread", which dials and then waits for the connection to end.
// A received request is dispatched on nng's thread that completed the receive, and the next
// receive starts once it is dispatched; a message is sent from the thread that queues it when
// no send is in flight, else from nng's thread that completes the send before it, so that a
// block goes from nng to the message thread and back to nng with no thread of ours between.
// sendQueueLock guards the send queue.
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
    // sendMessage in two steps: queues the message (false when it was dropped), then starts the
    // send of the queue's oldest message unless one is in flight.
    bool queueMessage(const SerializableMessage& message);
    void startSending();
    // Starts the send of the queue's oldest message; sendQueueLock held, sendInFlight set.
    void sendNext();
    void dispatch(const void* body, std::size_t size);
    void dispatchProcessorOperation(std::shared_ptr<SerializableMessage> message);
    void dispatchScan(const PluginScanMessage& request);
    void sendKnownPlugins();
    void sendSlotList();

    static void onSendComplete(void* self);
    static void onReceiveComplete(void* self);
    static void onPipeRemoved(nng_pipe pipe, nng_pipe_ev event, void* self);

    // Stops receiving and sending and waits for nng's callbacks under way; only the first call
    // acts. Returns whether this call did it.
    bool shutDownConnection();
    static void quitApplication(bool withLogLine);

    nng_socket socket = NNG_SOCKET_INITIALIZER;
    nng_aio* receiveAio = nullptr;
    nng_aio* sendAio = nullptr;
    std::mutex sendQueueLock;
    std::deque<nng_msg*> sendQueue;     // waiting behind the send in flight; guarded by sendQueueLock
    std::uint64_t queuedBytes = 0;      // of sendQueue; guarded by sendQueueLock
    bool sendInFlight = false;          // guarded by sendQueueLock
    MainApplication& app;
    std::atomic<bool> stopping { false };
    // Sample bytes of the blocks posted to the message thread and not processed yet.
    std::atomic<std::uint64_t> blockBytesQueued { 0 };
    ThrottledLog refusedBlockLog;
    ThrottledLog droppedSendLog;

    JUCE_DECLARE_NON_COPYABLE(IPCServer)
};

} // namespace Brisant4
