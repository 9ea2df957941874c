// SPDX-License-Identifier: GPL-3.0-or-later
// HostLink: the nng socket the plugin host dials, its send queue and receive path, the peer check.
#include "plugins/HostLink.h"

#include "plugins/ErrorText.h"

#include "core/Log.h"
#include "core/LoopTaskQueue.h"

#include "protocol/Messages.h"

#include <nng/protocol/pair0/pair.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace brisant {

namespace {

constexpr int kSocketBufferMessages = 8192;
constexpr int kEndpointPermissions = 0600;
constexpr int kEndpointAttempts = 16;
constexpr int kReportedRefusals = 20;
constexpr int kReportedDecodeFailures = 20;
// Messages handled per readiness of the receive descriptor, so that a host that floods the
// engine cannot hold the loop.
constexpr int kReceiveBatch = 32;
constexpr auto kSocketCloseGrace = std::chrono::milliseconds(2000);

}  // namespace

HostLink::HostLink(uv_loop_t& loop, Handlers handlers)
    : loop(&loop), handlers(std::move(handlers)), sendQueue(loop), loopTasks(std::make_unique<LoopTaskQueue>(&loop))
{
    drawEndpoint();
}

HostLink::~HostLink()
{
    retire();
    // Shutdown never waits on nng for longer than the grace.
    closer.await(kSocketCloseGrace);
    loopTasks.reset();
}

void HostLink::hostGone()
{
    {
        std::lock_guard guard(hostPidLock);
        hostPid = 0;
    }
    if (pipeEvents != nullptr) {
        std::lock_guard guard(pipeEvents->lock);
        pipeEvents->link = nullptr;
    }
    {
        std::lock_guard guard(pipeLock);
        livePipe = 0;
    }
    onConnectionChanged();
    retire();
}

void HostLink::admitPeer(const std::function<int()>& spawn)
{
    std::lock_guard guard(hostPidLock);
    hostPid = spawn();
}

bool HostLink::admitBlock(std::uint64_t bytes)
{
    if (awaitingBytes + bytes > hostQueueLimitBytes)
        return false;
    blocksAwaitingHost.push_back(bytes);
    awaitingBytes += bytes;
    return true;
}

void HostLink::blockNotSent()
{
    if (blocksAwaitingHost.empty())
        return;
    awaitingBytes -= blocksAwaitingHost.back();
    blocksAwaitingHost.pop_back();
}

void HostLink::blockAnswered()
{
    if (blocksAwaitingHost.empty())
        return;
    awaitingBytes -= blocksAwaitingHost.front();
    blocksAwaitingHost.pop_front();
}

bool HostLink::open()
{
    if (socketOpen)
        return listening;
    if (const int rv = nng_pair0_open(&socket); rv != 0) {
        printError(std::string("nng_pair0_open: ") + nng_strerror(rv) + "\n");
        endpointFailed = true;
        return false;
    }
    socketOpen = true;
    nng_socket_set_int(socket, NNG_OPT_RECVBUF, kSocketBufferMessages);
    nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, 0);
    nng_socket_set_int(socket, NNG_OPT_SENDBUF, kSocketBufferMessages);

    // Only this user may reach the socket file, and only the host this engine started may stay
    // connected (onPipeAdding).
    int rv = listen();
    // Engines started within the same second draw the same number; a later draw of the same
    // sequence is free once the first engine holds its endpoint.
    for (int attempt = 1; rv == NNG_EADDRINUSE && attempt < kEndpointAttempts; ++attempt) {
        log::warn("{} is in use by another engine, drawing another endpoint", endpoint);
        drawEndpoint();
        rv = listen();
    }
    if (rv != 0) {
        printError("Failed to listen to " + endpoint + " on nng socket: " + nng_strerror(rv) + "\n");
        nng_close(socket);
        socketOpen = false;
        endpointFailed = true;
        return false;
    }
    listening = true;
    endpointFailed = false;
    printError("Listening on " + endpoint + "\n");
    watchDescriptors();
    return true;
}

void HostLink::watchDescriptors()
{
    int rv;
    int recvFd = -1;
    if (rv = nng_socket_get_int(socket, NNG_OPT_RECVFD, &recvFd); rv != 0) {
        printError(std::string("Failed to get fd: ") + nng_strerror(rv) + "\n");
    } else if (rv = recvWatch.init(uv_poll_init, loop, recvFd); rv != 0) {
        printError(std::string("Failed to watch fd: ") + uv_strerror(rv) + "\n");
    } else {
        recvWatch->data = this;
        uv_poll_start(recvWatch.get(), UV_READABLE, [](uv_poll_t* handle, int status, int) {
            if (auto* self = static_cast<HostLink*>(handle->data))
                self->onReceiveReady(status);
        });
    }
    int sendFd = -1;
    if (rv = nng_socket_get_int(socket, NNG_OPT_SENDFD, &sendFd); rv != 0) {
        printError(std::string("Failed to get sending fd: ") + nng_strerror(rv) + "\n");
        sendFd = -1;
    }
    sendQueue.attach(socket, sendFd);

    pipeEvents = std::make_shared<PipeEventTarget>();
    pipeEvents->link = this;
    if (rv = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE, &HostLink::onPipeAdding, pipeEvents.get()); rv != 0)
        reportFailedAssertion("rv == 0", nng_strerror(rv), __FILE__, __LINE__);
    if (rv = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_POST, &HostLink::onPipeAdded, pipeEvents.get()); rv != 0)
        reportFailedAssertion("rv == 0", nng_strerror(rv), __FILE__, __LINE__);
    if (rv = nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, &HostLink::onPipeRemoved, pipeEvents.get()); rv != 0)
        reportFailedAssertion("rv == 0", nng_strerror(rv), __FILE__, __LINE__);
}

void HostLink::drawEndpoint()
{
    ipcId = std::rand();
    ipcEnvironment = "IPC_ID=" + std::to_string(ipcId);
}

int HostLink::listen()
{
    const std::string path = "/tmp/t-recorder" + std::to_string(ipcId) + ".ipc";
    endpoint = "ipc://" + path;
    // nng 1.5.2 tells whether an address is in use by connecting to it and hanging up at once,
    // and a listener that meets such a hang-up in its handshake accepts no one after it: an engine
    // that drew the same number as a running one would cut that one off from its host for good.
    // So an address whose socket file exists counts as in use without asking nng; a file that a
    // crashed engine left behind costs one more draw.
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found)
        return NNG_EADDRINUSE;
    int rv = nng_listener_create(&listener, socket, endpoint.c_str());
    if (rv != 0)
        return rv;
    rv = nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, kEndpointPermissions);
    if (rv == 0)
        rv = nng_listener_start(listener, 0);
    if (rv != 0)
        nng_listener_close(listener);
    return rv;
}

// nng 1.5.2 can wedge for good when the peer dies while messages are in flight both ways: the
// pair protocol's pipe stop waits for an operation that the ipc transport never completes (a
// close racing the transport's own completion, like the one nng later fixed for tcp), and nng's
// one reaper thread waits with it. From then on the socket keeps the dead pipe as its only peer
// (it refuses the next host, which then quits), no pipe of the process is ever removed, and
// nng_close waits forever. So a host's socket is never reused: it is closed on a thread of its
// own, which may never come back, and the next host gets a new socket on the same address.
void HostLink::retire()
{
    recvWatch.reset();
    sendQueue.detach();
    if (!socketOpen)
        return;
    if (pipeEvents != nullptr) {
        std::lock_guard guard(pipeEvents->lock);
        pipeEvents->link = nullptr;
    }
    // Closing the listener frees the address at once; the socket's own close may block.
    if (listening)
        nng_listener_close(listener);
    socketOpen = false;
    listening = false;
    {
        std::lock_guard guard(pipeLock);
        livePipe = 0;
        lastRemovedPipe = 0;
    }

    closer.close(socket, std::move(pipeEvents));
    socket = NNG_SOCKET_INITIALIZER;
    listener = NNG_LISTENER_INITIALIZER;
}

void HostLink::send(std::unique_ptr<Brisant4::SerializableMessage> message)
{
    if (message == nullptr)
        return;
    send(message->getSize(), [&message](void* body, std::size_t size) {
        try {
            message->serialize(body, size);
            return true;
        } catch (const std::exception& e) {
            log::err("Failed to serialize a message of type {}: {}", message->type, e.what());
            return false;
        }
    });
}

nng_msg* HostLink::allocate(std::size_t size)
{
    nng_msg* transport = nullptr;
    if (nng_msg_alloc(&transport, size) != 0) {
        log::err("Failed to allocate message");
        return nullptr;
    }
    return transport;
}

void HostLink::onReceiveReady(int status)
{
    if (status < 0) {
        printError(std::string("Poll error: ") + uv_strerror(status) + "\n");
        return;
    }
    for (int i = 0; i < kReceiveBatch && receiveOne(); ++i) {
    }
}

bool HostLink::receiveOne()
{
    nng_msg* transport = nullptr;
    if (!socketOpen || nng_recvmsg(socket, &transport, NNG_FLAG_NONBLOCK) != 0)
        return false;
    try {
        const auto message = Brisant4::parseMessage(nng_msg_body(transport), nng_msg_len(transport));
        handlers.received(*message);
    } catch (const std::exception& e) {
        if (decodeFailures < kReportedDecodeFailures)
            log::err("Dropped a message from the plugin host: {}", e.what());
        if (++decodeFailures == kReportedDecodeFailures)
            log::err("Further undecodable messages from the plugin host are dropped without a report");
    }
    nng_msg_free(transport);
    return true;
}

// nng thread: the link a pipe callback may act on, with the target's lock held in guard; null
// once the socket is retired.
HostLink* HostLink::lockLink(void* arg, std::unique_lock<std::mutex>& guard)
{
    auto* target = static_cast<PipeEventTarget*>(arg);
    guard = std::unique_lock(target->lock);
    return target->link;
}

// nng thread. The socket file is this user's only, but any of the user's processes could still
// dial it; only the host this engine spawned may talk to the engine.
void HostLink::onPipeAdding(nng_pipe pipe, nng_pipe_ev, void* arg)
{
    std::unique_lock<std::mutex> guard;
    auto* self = lockLink(arg, guard);
    if (self == nullptr) {
        nng_pipe_close(pipe);
        return;
    }
    std::uint64_t peer = 0;
    const bool known = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &peer) == 0;
    int expected;
    {
        std::lock_guard guard(self->hostPidLock);
        expected = self->hostPid;
    }
    if (known && expected > 0 && peer == static_cast<std::uint64_t>(expected))
        return;
    nng_pipe_close(pipe);
    const int refused = ++self->refusedPeers;
    if (refused <= kReportedRefusals)
        log::warn("Refused a connection on {} from process {}: only the plugin host {} started by this engine may connect",
                  self->endpoint, known ? std::to_string(peer) : std::string("(unknown)"), expected);
    if (refused == kReportedRefusals)
        log::warn("Further refused connections are not reported");
}

// nng thread. The callbacks of one pipe may run on different threads at once, so they only
// record what happened; the loop then acts on the latest state, whatever order its tasks run in.
void HostLink::onPipeAdded(nng_pipe pipe, nng_pipe_ev, void* arg)
{
    std::unique_lock<std::mutex> guard;
    auto* self = lockLink(arg, guard);
    if (self == nullptr)
        return;
    const auto id = static_cast<std::uint32_t>(nng_pipe_id(pipe));
    {
        std::lock_guard pipes(self->pipeLock);
        if (self->lastRemovedPipe != id)
            self->livePipe = id;
    }
    self->loopTasks->post([self] { self->onConnectionChanged(); });
}

void HostLink::onPipeRemoved(nng_pipe pipe, nng_pipe_ev, void* arg)
{
    std::unique_lock<std::mutex> guard;
    auto* self = lockLink(arg, guard);
    if (self == nullptr)
        return;
    const auto id = static_cast<std::uint32_t>(nng_pipe_id(pipe));
    {
        std::lock_guard pipes(self->pipeLock);
        self->lastRemovedPipe = id;
        if (self->livePipe == id)
            self->livePipe = 0;
    }
    self->loopTasks->post([self] { self->onConnectionChanged(); });
}

void HostLink::onConnectionChanged()
{
    std::uint32_t current;
    {
        std::lock_guard guard(pipeLock);
        current = livePipe;
    }
    if (current == appliedPipe)
        return;
    if (appliedPipe != 0) {
        // What the host sent before it went is handled first, so that no late reply of a dead
        // host fills a slot after the reset.
        while (receiveOne()) {
        }
        connected = false;
        // A host that went answers nothing more.
        blocksAwaitingHost.clear();
        awaitingBytes = 0;
        handlers.disconnected();
    }
    appliedPipe = current;
    if (current != 0) {
        connected = true;
        handlers.connected();
    }
}

}  // namespace brisant
