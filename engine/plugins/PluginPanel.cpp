// PluginPanel: the host process, its supervision, and the nng endpoint with its send and receive
// paths. Slots, scanning and persistence live in the other PluginPanel*.cpp files.
#include "plugins/PluginPanel.h"

#include "plugins/ui/FolderPicker.h"

#include "core/Log.h"
#include "core/LoopTaskQueue.h"

#include "protocol/Messages.h"

#include <nng/protocol/pair0/pair.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace brisant {

namespace {

constexpr const char* kHostFileName = "Brisant4";
constexpr int kSocketBufferMessages = 8192;
constexpr int kEndpointPermissions = 0600;
constexpr int kEndpointAttempts = 16;
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGABRT};
constexpr int kReportedRefusals = 20;
constexpr int kReportedDecodeFailures = 20;
// Messages handled per readiness of the receive descriptor, so that a host that floods the
// engine cannot hold the loop.
constexpr int kReceiveBatch = 32;
constexpr auto kHostExitGrace = std::chrono::seconds(3);
constexpr auto kSocketCloseGrace = std::chrono::milliseconds(2000);

void printError(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// A modal box is what the user of a desktop build sees; it needs a display, and the loop waits
// for the child without blocking.
void showMissingHostBox(uv_loop_t* loop)
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
        return;
    static const char* title = "--title=插件模块遇到问题";
    static const char* text =
        "--text=无法找到插件模块，插件相关功能暂时无法使用\n请重新安装软件或检查防病毒软件是否存在误杀\n点击“确定(OK)”忽略此问题";
    char* args[] = {const_cast<char*>("zenity"), const_cast<char*>("--error"), const_cast<char*>("--no-markup"),
                    const_cast<char*>(title), const_cast<char*>(text), nullptr};
    uv_process_options_t options{};
    options.file = "zenity";
    options.args = args;
    // Nobody waits for the box: its handle is let go when the box is closed.
    options.exit_cb = [](uv_process_t* child, int64_t, int) { delete static_cast<UvHandle<uv_process_t>*>(child->data); };
    auto box = std::make_unique<UvHandle<uv_process_t>>();
    if (const int rc = box->spawn(loop, &options); rc != 0) {
        log::warn("Could not show the error box through zenity: {}", uv_strerror(rc));
        return;
    }
    (*box)->data = box.get();
    box.release();
}

// Brisant4 next to the engine's own executable, found once per engine process; empty when it is
// missing (reported once, with the box).
const std::string& hostPath(uv_loop_t* loop)
{
    static const std::string path = [loop] {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            log::err("Failed to find the engine's own executable: {}", error.message());
            return std::string();
        }
        const auto candidate = (self.parent_path() / kHostFileName).lexically_normal();
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate.string();
        log::err("brisant4 not found at {}", candidate.string());
        showMissingHostBox(loop);
        return std::string();
    }();
    return path;
}

}  // namespace

PluginPanel::PluginPanel()
    : predefinedScanDirs(defaultScanDirs()),
      predefinedLv2ScanDirs(defaultLv2ScanDirs()),
      slots(slotCount),
      slotStates(slotCount, idle),
      storedAssignmentHeld(slotCount, true),
      loop(uv_default_loop()),
      loopThread(std::this_thread::get_id())
{
    ipcId = std::rand();
    ipcEnvironment = "IPC_ID=" + std::to_string(ipcId);
    folderPicker = std::make_unique<FolderPicker>(loop);
    loopTasks = std::make_unique<LoopTaskQueue>(loop);
    openEndpoint();
    spawnHost();
}

PluginPanel::~PluginPanel()
{
    restartOnExit = false;
    const bool hostWasRunning = hostRunning;
    if (hostWasRunning)
        uv_process_kill(hostProcess.get(), SIGTERM);
    folderPicker.reset();
    saveConfig();

    signalWatchers.clear();
    retireEndpoint();
    awaitSocketCloses(kSocketCloseGrace);
    if (hostWasRunning)
        reapHostAtShutdown();
    // A handle that is still closing keeps its own close callback, which must not reach the
    // panel any more.
    hostProcess.reset();
    {
        std::lock_guard guard(sendQueueLock);
        for (nng_msg* message : sendQueue)
            nng_msg_free(message);
        sendQueue.clear();
    }
    loopTasks.reset();
}

// The loop has stopped, so libuv will not reap the host: once its handle is closed (libuv then
// forgets the pid) the panel waits for it here, and kills it when it ignores the request, so that
// no zombie or orphaned host is left behind.
void PluginPanel::reapHostAtShutdown()
{
    const int pid = hostProcess->pid;
    hostProcess.reset();
    hostRunning = false;
    const auto deadline = std::chrono::steady_clock::now() + kHostExitGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void PluginPanel::spawnHost()
{
    const std::string& path = hostPath(loop);
    if (path.empty())
        return;
    if (!socketOpen)
        openEndpoint();
    if (!listening) {
        log::err("Not starting subprocess {}: nothing listens for it on {}", path, address);
        return;
    }
    if (hostProcess) {
        // The previous host's handle is still closing; its close completion starts the new one.
        restartOnExit = true;
        return;
    }
    log::info("Starting subprocess: {}", path);

    // The host is a windowed X program that also needs HOME and the rest of the user's
    // environment; only IPC_ID is ours.
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "IPC_ID=", 7) != 0)
            environment.emplace_back(*entry);
    environment.push_back(ipcEnvironment);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* args[] = {program.data(), nullptr};

    // The engine's standard output is the front-end's line protocol: the host's own output lines
    // go to standard error with the rest of the diagnostics.
    uv_stdio_container_t stdio[3];
    for (int fd = 0; fd < 3; ++fd) {
        stdio[fd].flags = UV_INHERIT_FD;
        stdio[fd].data.fd = fd == 1 ? 2 : fd;
    }
    spawnOptions = uv_process_options_t{};
    spawnOptions.exit_cb = [](uv_process_t* process, int64_t, int) {
        if (auto* self = static_cast<PluginPanel*>(process->data))
            self->onHostExit();
    };
    spawnOptions.file = program.c_str();
    spawnOptions.args = args;
    spawnOptions.env = envp.data();
    spawnOptions.flags = UV_PROCESS_WINDOWS_HIDE;
    spawnOptions.stdio_count = 3;
    spawnOptions.stdio = stdio;

    UvHandle<uv_process_t> process;
    int rc;
    {
        std::lock_guard guard(hostPidLock);
        rc = process.spawn(loop, &spawnOptions);
        hostPid = rc == 0 ? process->pid : 0;
    }
    spawnOptions.file = nullptr;
    spawnOptions.args = nullptr;
    spawnOptions.env = nullptr;
    spawnOptions.stdio = nullptr;
    if (rc != 0) {
        log::err("Failed to spawn subprocess, {}", uv_strerror(rc));
        return;
    }
    process->data = this;
    hostProcess = std::move(process);
    hostRunning = true;
    ensureSignalWatchers();
}

void PluginPanel::ensureSignalWatchers()
{
    if (!signalWatchers.empty())
        return;
    for (const int signum : kWatchedSignals) {
        UvHandle<uv_signal_t> watcher;
        if (const int rc = watcher.init(uv_signal_init, loop); rc != 0) {
            log::err("Failed to watch signal {}: {}", signum, uv_strerror(rc));
            continue;
        }
        watcher->data = this;
        uv_signal_start(watcher.get(), &PluginPanel::onSignal, signum);
        signalWatchers.push_back(std::move(watcher));
    }
}

void PluginPanel::onHostExit()
{
    hostRunning = false;
    {
        std::lock_guard guard(hostPidLock);
        hostPid = 0;
    }
    // The host is gone, whether or not nng reports its pipe's removal (after a kill with
    // messages in flight it may never do so, see retireEndpoint): what it sent before it went is
    // handled, the slots are reset now, and its socket is retired.
    if (pipeEvents != nullptr) {
        std::lock_guard guard(pipeEvents->lock);
        pipeEvents->panel = nullptr;
    }
    {
        std::lock_guard guard(pipeLock);
        livePipe = 0;
    }
    onConnectionChanged();
    retireEndpoint();
    hostProcess.close([](void* data) { static_cast<PluginPanel*>(data)->onHostClosed(); });
    printError("Closing subprocess ...\n");
}

void PluginPanel::onHostClosed()
{
    if (!restartOnExit)
        return;
    spawnHost();
    restartOnExit = false;
}

void PluginPanel::restartHost(bool restart)
{
    if (hostProcess && !hostRunning) {
        // Between the exit of a host and the close of its handle: the close decides.
        restartOnExit = restart;
        return;
    }
    if (restart && !hostRunning)
        spawnHost();
    restartOnExit = restart;
    // Only a live child is signalled: the pid of a host that has gone may belong to another
    // process by now, and a handle that never ran has no pid at all.
    if (hostRunning)
        uv_process_kill(hostProcess.get(), SIGTERM);
}

void PluginPanel::onSignal(uv_signal_t* handle, int signum)
{
    std::printf("Received signal %d\n", signum);
    std::fflush(stdout);
    if (auto* self = static_cast<PluginPanel*>(handle->data))
        self->restartHost(false);
    uv_signal_stop(handle);
    // The other services are still running on their own threads; leave without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(signum);
}

void PluginPanel::openEndpoint()
{
    if (const int rv = nng_pair0_open(&socket); rv != 0) {
        printError(std::string("nng_pair0_open: ") + nng_strerror(rv) + "\n");
        endpointFailed = true;
        return;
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
        log::warn("{} is in use by another engine, drawing another endpoint", address);
        ipcId = std::rand();
        ipcEnvironment = "IPC_ID=" + std::to_string(ipcId);
        rv = listen();
    }
    if (rv != 0) {
        printError("Failed to listen to " + address + " on nng socket: " + nng_strerror(rv) + "\n");
        nng_close(socket);
        socketOpen = false;
        endpointFailed = true;
        return;
    }
    listening = true;
    endpointFailed = false;
    printError("Listening on " + address + "\n");

    int recvFd = -1;
    if (rv = nng_socket_get_int(socket, NNG_OPT_RECVFD, &recvFd); rv != 0) {
        printError(std::string("Failed to get fd: ") + nng_strerror(rv) + "\n");
    } else if (rv = recvWatch.init(uv_poll_init, loop, recvFd); rv != 0) {
        printError(std::string("Failed to watch fd: ") + uv_strerror(rv) + "\n");
    } else {
        recvWatch->data = this;
        uv_poll_start(recvWatch.get(), UV_READABLE, [](uv_poll_t* handle, int status, int) {
            if (auto* self = static_cast<PluginPanel*>(handle->data))
                self->onReceiveReady(status);
        });
    }
    if (rv = nng_socket_get_int(socket, NNG_OPT_SENDFD, &sendFd); rv != 0) {
        printError(std::string("Failed to get sending fd: ") + nng_strerror(rv) + "\n");
    } else if (rv = sendWatch.init(uv_poll_init, loop, sendFd); rv != 0) {
        printError(std::string("Failed to watch sending fd: ") + uv_strerror(rv) + "\n");
    } else {
        sendWatch->data = this;
        std::lock_guard guard(sendQueueLock);
        sendWatchArmed = true;
        startSendWatch();
    }

    pipeEvents = std::make_shared<PipeEventTarget>();
    pipeEvents->panel = this;
    if (rv = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE, &PluginPanel::onPipeAdding, pipeEvents.get()); rv != 0)
        reportFailedAssertion("rv == 0", nng_strerror(rv), __FILE__, __LINE__);
    if (rv = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_POST, &PluginPanel::onPipeAdded, pipeEvents.get()); rv != 0)
        reportFailedAssertion("rv == 0", nng_strerror(rv), __FILE__, __LINE__);
    if (rv = nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, &PluginPanel::onPipeRemoved, pipeEvents.get()); rv != 0)
        reportFailedAssertion("rv == 0", nng_strerror(rv), __FILE__, __LINE__);
}

int PluginPanel::listen()
{
    address = "ipc:///tmp/t-recorder" + std::to_string(ipcId) + ".ipc";
    int rv = nng_listener_create(&listener, socket, address.c_str());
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
void PluginPanel::retireEndpoint()
{
    recvWatch.reset();
    sendWatch.reset();
    {
        std::lock_guard guard(sendQueueLock);
        sendWatchArmed = false;
    }
    if (!socketOpen)
        return;
    if (pipeEvents != nullptr) {
        std::lock_guard guard(pipeEvents->lock);
        pipeEvents->panel = nullptr;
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

    std::erase_if(socketCloses, [](const std::shared_ptr<SocketClose>& close) {
        std::lock_guard guard(close->lock);
        return close->done;
    });
    auto closing = std::make_shared<SocketClose>();
    socketCloses.push_back(closing);
    std::thread([socket = socket, events = std::move(pipeEvents), closing] {
        nng_close(socket);
        std::lock_guard guard(closing->lock);
        closing->done = true;
        closing->finished.notify_all();
    }).detach();
    socket = NNG_SOCKET_INITIALIZER;
    listener = NNG_LISTENER_INITIALIZER;
}

// Shutdown never waits on nng for longer than the grace: a socket that nng cannot close is left
// to the end of the process.
void PluginPanel::awaitSocketCloses(std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::size_t stuck = 0;
    for (const auto& close : socketCloses) {
        std::unique_lock guard(close->lock);
        if (!close->finished.wait_until(guard, deadline, [&] { return close->done; }))
            ++stuck;
    }
    socketCloses.clear();
    if (stuck > 0)
        log::err("{} plugin host socket(s) did not close within {} ms; left open until the engine exits", stuck,
                 grace.count());
}

std::size_t PluginPanel::socketsStillClosing()
{
    return static_cast<std::size_t>(std::count_if(socketCloses.begin(), socketCloses.end(), [](const auto& close) {
        std::lock_guard guard(close->lock);
        return !close->done;
    }));
}

void PluginPanel::startSendWatch()
{
    if (!sendWatch)
        return;
    uv_poll_start(sendWatch.get(), UV_READABLE, [](uv_poll_t* handle, int status, int) {
        if (auto* self = static_cast<PluginPanel*>(handle->data))
            self->onSendReady(status);
    });
}

void PluginPanel::sendMessage(std::unique_ptr<Brisant4::SerializableMessage> message)
{
    if (message == nullptr || endpointFailed)
        return;
    const std::size_t size = message->getSize();
    nng_msg* transport = nullptr;
    if (nng_msg_alloc(&transport, size) != 0) {
        log::err("Failed to allocate message");
        return;
    }
    try {
        message->serialize(nng_msg_body(transport), size);
    } catch (const std::exception& e) {
        log::err("Failed to serialize a message of type {}: {}", message->type, e.what());
        nng_msg_free(transport);
        return;
    }

    bool handToLoop = false;
    {
        std::lock_guard guard(sendQueueLock);
        sendQueue.push_back(transport);
        if (!sendWatchArmed) {
            // On the loop the message goes to nng at once (a block would otherwise wait a loop
            // turn for the watch); the watch is only started for what nng cannot take now.
            // libuv handles and the socket belong to the loop thread.
            if (!onLoopThread()) {
                handToLoop = true;
                sendWatchArmed = true;
            } else if (!socketOpen || !sendQueued()) {
                sendWatchArmed = true;
                startSendWatch();
            }
        }
    }
    if (handToLoop)
        loopTasks->post([this] { startSendWatch(); });
}

// Loop thread, sendQueueLock held. True when the queue is empty afterwards.
bool PluginPanel::sendQueued()
{
    while (!sendQueue.empty()) {
        // Never wait on the loop thread: what nng cannot take now waits for the next readiness.
        const int rv = nng_sendmsg(socket, sendQueue.front(), NNG_FLAG_NONBLOCK);
        if (rv == NNG_EAGAIN)
            return false;
        if (rv != 0) {
            nng_msg_free(sendQueue.front());
            printError(std::string("Failed to send message: ") + nng_strerror(rv) + "\n");
        }
        sendQueue.pop_front();
    }
    return true;
}

void PluginPanel::onSendReady(int status)
{
    if (status < 0) {
        printError(std::string("Poll error: ") + uv_strerror(status) + "\n");
        return;
    }
    std::lock_guard guard(sendQueueLock);
    if (sendQueued()) {
        uv_poll_stop(sendWatch.get());
        sendWatchArmed = false;
    }
}

void PluginPanel::onReceiveReady(int status)
{
    if (status < 0) {
        printError(std::string("Poll error: ") + uv_strerror(status) + "\n");
        return;
    }
    for (int i = 0; i < kReceiveBatch && receiveOne(); ++i) {
    }
}

bool PluginPanel::receiveOne()
{
    nng_msg* transport = nullptr;
    if (!socketOpen || nng_recvmsg(socket, &transport, NNG_FLAG_NONBLOCK) != 0)
        return false;
    try {
        const auto message = Brisant4::parseMessage(nng_msg_body(transport), nng_msg_len(transport));
        handleHostMessage(*message);
    } catch (const std::exception& e) {
        if (decodeFailures < kReportedDecodeFailures)
            log::err("Dropped a message from the plugin host: {}", e.what());
        if (++decodeFailures == kReportedDecodeFailures)
            log::err("Further undecodable messages from the plugin host are dropped without a report");
    }
    nng_msg_free(transport);
    return true;
}

// nng thread: the panel a pipe callback may act on, with the target's lock held in guard; null
// once the socket is retired.
PluginPanel* PluginPanel::lockPanel(void* arg, std::unique_lock<std::mutex>& guard)
{
    auto* target = static_cast<PipeEventTarget*>(arg);
    guard = std::unique_lock(target->lock);
    return target->panel;
}

// nng thread. The socket file is this user's only, but any of the user's processes could still
// dial it; only the host this engine spawned may talk to the engine.
void PluginPanel::onPipeAdding(nng_pipe pipe, nng_pipe_ev, void* arg)
{
    std::unique_lock<std::mutex> guard;
    auto* self = lockPanel(arg, guard);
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
                  self->address, known ? std::to_string(peer) : std::string("(unknown)"), expected);
    if (refused == kReportedRefusals)
        log::warn("Further refused connections are not reported");
}

// nng thread. The callbacks of one pipe may run on different threads at once, so they only
// record what happened; the loop then acts on the latest state, whatever order its tasks run in.
void PluginPanel::onPipeAdded(nng_pipe pipe, nng_pipe_ev, void* arg)
{
    std::unique_lock<std::mutex> guard;
    auto* self = lockPanel(arg, guard);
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

void PluginPanel::onPipeRemoved(nng_pipe pipe, nng_pipe_ev, void* arg)
{
    std::unique_lock<std::mutex> guard;
    auto* self = lockPanel(arg, guard);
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

void PluginPanel::onConnectionChanged()
{
    std::uint32_t current;
    {
        std::lock_guard guard(pipeLock);
        current = livePipe;
    }
    if (current == appliedPipe)
        return;
    if (appliedPipe != 0)
        onDisconnected();
    appliedPipe = current;
    if (current != 0)
        onConnected();
}

void PluginPanel::onConnected()
{
    connected = true;
    restoreConfig();
}

void PluginPanel::onDisconnected()
{
    // What the host sent before it went is handled first, so that no late reply of a dead host
    // fills a slot after the reset.
    while (receiveOne()) {
    }
    resetSlots();
}

}  // namespace brisant
