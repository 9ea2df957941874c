// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/UvHandle.h"
#include "plugins/HostSendQueue.h"
#include "plugins/SocketCloser.h"

#include <nng/nng.h>
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Brisant4 {
class SerializableMessage;
}

namespace brisant {

class LoopTaskQueue;

// The engine's end of the message link to the plugin host: the nng pair socket the host dials,
// what waits to be sent (HostSendQueue), the receive path (a batch per readiness), the check
// that only the host this engine spawned may connect, and the bounded account of the blocks the
// host has not answered yet.
//
// Every host process gets a socket of its own on the same address: the socket of a host that
// has gone is retired in the background (hostGone), and the next launch listens anew (open).
//
// Threads:
// - Loop thread (the loop it is given, whose thread constructs and destroys the link): every
//   operation unless said otherwise, the send and receive watches and the handlers.
// - nng's notification thread: only the pipe callbacks. They check the peer and hand connection
//   changes to the loop through loopTasks.
// - send may be called from any thread; off the loop it hands the start of the send watch to
//   the loop.
// - A retired socket is closed on a thread of its own (SocketCloser); the destructor waits for
//   those closes for a bounded time only.
class HostLink {
public:
    // The most sample bytes of blocks that may wait for the host's answer.
    static constexpr std::uint64_t hostQueueLimitBytes = 256ull << 20;

    struct Handlers {
        // A decoded message from the host.
        std::function<void(const Brisant4::SerializableMessage&)> received;
        // The host connected; isConnected() is true from here.
        std::function<void()> connected;
        // The host's connection went; what it sent before is handled first.
        std::function<void()> disconnected;
    };

    HostLink(uv_loop_t& loop, Handlers handlers);
    // Retires the socket; waits for the sockets being closed for a bounded time only.
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    // Opens a socket and listens unless that is done already; true when listening.
    bool open();
    // The host process has gone, whether or not nng reports its pipe's removal (after a kill with
    // messages in flight it may never do so): the connection ends and the socket is retired.
    void hostGone();
    // Runs spawn, which starts a host and returns its pid (0 on failure), such that a host that
    // dials before spawn has returned is checked against its own pid.
    void admitPeer(const std::function<int()>& spawn);

    // Any thread. Serializes the message and queues it for the host.
    void send(std::unique_ptr<Brisant4::SerializableMessage> message);
    // Any thread. Queues a message of size bytes that write(body, size) fills in place; write
    // returns false (having said why) to drop it. False when the message was dropped.
    template <typename Write>
    bool send(std::size_t size, Write&& write)
    {
        if (endpointFailed)
            return false;
        nng_msg* transport = allocate(size);
        if (transport == nullptr)
            return false;
        if (!write(nng_msg_body(transport), size)) {
            nng_msg_free(transport);
            return false;
        }
        sendQueue.push(transport);
        return true;
    }

    // Blocks sent to the host and not answered yet (the host answers every block, in order):
    // admitBlock counts a block of bytes in, unless hostQueueLimitBytes would be exceeded;
    // blockAnswered counts the oldest out.
    bool admitBlock(std::uint64_t bytes);
    // The block admitted last could not be sent after all.
    void blockNotSent();
    void blockAnswered();
    std::uint64_t bytesAwaitingHost() const { return awaitingBytes; }

    bool isConnected() const { return connected.load(); }
    bool isListening() const { return listening; }
    const std::string& address() const { return endpoint; }
    // The environment entry that tells the host where to dial.
    const std::string& hostEnvironment() const { return ipcEnvironment; }
    // The number of retired sockets whose nng_close has not returned yet.
    std::size_t socketsStillClosing() { return closer.stillClosing(); }

private:
    // The target of one socket's pipe callbacks; the socket's closing thread keeps it alive after
    // the link has let go of it.
    struct PipeEventTarget {
        std::mutex lock;             // held by each pipe callback while it runs
        HostLink* link = nullptr;    // guarded by lock; null once the socket is retired
    };

    nng_msg* allocate(std::size_t size);
    void drawEndpoint();
    int listen();
    void watchDescriptors();
    void retire();
    void onReceiveReady(int status);
    bool receiveOne();
    void onConnectionChanged();

    static HostLink* lockLink(void* arg, std::unique_lock<std::mutex>& guard);
    static void onPipeAdding(nng_pipe pipe, nng_pipe_ev event, void* arg);
    static void onPipeAdded(nng_pipe pipe, nng_pipe_ev event, void* arg);
    static void onPipeRemoved(nng_pipe pipe, nng_pipe_ev event, void* arg);

    uv_loop_t* loop;
    Handlers handlers;
    std::int32_t ipcId = 0;
    std::string ipcEnvironment;
    std::string endpoint;
    std::atomic<bool> connected{false};

    HostSendQueue sendQueue;
    UvHandle<uv_poll_t> recvWatch;   // loop thread
    // The current host's socket and listener (loop thread); none between a host's exit and the
    // next launch.
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    nng_listener listener = NNG_LISTENER_INITIALIZER;
    std::shared_ptr<PipeEventTarget> pipeEvents;
    bool socketOpen = false;
    bool listening = false;
    std::atomic<bool> endpointFailed{false};  // the last listen failed: messages are dropped
    SocketCloser closer;  // loop thread

    // The pid of the host this engine spawned: written on the loop by admitPeer, read by the peer
    // check on nng's thread.
    std::mutex hostPidLock;
    int hostPid = 0;  // guarded by hostPidLock
    std::atomic<int> refusedPeers{0};

    // Connection state as nng reports it (pipe ids; pipeLock guards both), and the pipe the
    // loop has acted on last (loop thread).
    std::mutex pipeLock;
    std::uint32_t livePipe = 0;
    std::uint32_t lastRemovedPipe = 0;
    std::uint32_t appliedPipe = 0;

    int decodeFailures = 0;  // loop thread
    // Loop thread: the sample bytes of each block not answered yet, oldest first. A hung host
    // must not make the engine queue blocks without end.
    std::deque<std::uint64_t> blocksAwaitingHost;
    std::uint64_t awaitingBytes = 0;

    std::unique_ptr<LoopTaskQueue> loopTasks;  // hands nng-thread work to the loop
};

}  // namespace brisant
