// SPDX-License-Identifier: GPL-3.0-or-later
// HostProcess: finding, spawning, restarting and reaping the plugin host Brisant4.
#include "plugins/HostProcess.h"

#include "plugins/ErrorText.h"
#include "plugins/HostLink.h"

#include "core/Log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace brisant {

namespace {

constexpr const char* kHostFileName = "Brisant4";
constexpr auto kHostExitGrace = std::chrono::seconds(3);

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

HostProcess::HostProcess(uv_loop_t& loop, HostLink& link) : loop(&loop), link(link)
{
    spawn();
}

HostProcess::~HostProcess()
{
    if (endRequested)
        reap();
    // A handle that is still closing keeps its own close callback, which must not reach this
    // object any more.
    process.reset();
}

void HostProcess::end()
{
    restartOnExit = false;
    endRequested = running;
    if (running)
        uv_process_kill(process.get(), SIGTERM);
}

// The loop has stopped, so libuv will not reap the host: once its handle is closed (libuv then
// forgets the pid) the panel waits for it here, and kills it when it ignores the request, so that
// no zombie or orphaned host is left behind.
void HostProcess::reap()
{
    const int pid = process->pid;
    process.reset();
    running = false;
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

void HostProcess::spawn()
{
    const std::string& path = hostPath(loop);
    if (path.empty())
        return;
    if (!link.open()) {
        log::err("Not starting subprocess {}: nothing listens for it on {}", path, link.address());
        return;
    }
    if (process) {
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
    environment.push_back(link.hostEnvironment());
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
        if (auto* self = static_cast<HostProcess*>(process->data))
            self->onExit();
    };
    spawnOptions.file = program.c_str();
    spawnOptions.args = args;
    spawnOptions.env = envp.data();
    spawnOptions.flags = UV_PROCESS_WINDOWS_HIDE;
    spawnOptions.stdio_count = 3;
    spawnOptions.stdio = stdio;

    UvHandle<uv_process_t> launched;
    int rc = 0;
    link.admitPeer([&] {
        rc = launched.spawn(loop, &spawnOptions);
        return rc == 0 ? launched->pid : 0;
    });
    spawnOptions.file = nullptr;
    spawnOptions.args = nullptr;
    spawnOptions.env = nullptr;
    spawnOptions.stdio = nullptr;
    if (rc != 0) {
        log::err("Failed to spawn subprocess, {}", uv_strerror(rc));
        return;
    }
    launched->data = this;
    process = std::move(launched);
    running = true;
}

void HostProcess::onExit()
{
    running = false;
    // What the host sent before it went is handled, the slots are reset now, and its socket is
    // retired.
    link.hostGone();
    process.close([](void* data) { static_cast<HostProcess*>(data)->onClosed(); });
    printError("Closing subprocess ...\n");
}

void HostProcess::onClosed()
{
    if (!restartOnExit)
        return;
    spawn();
    restartOnExit = false;
}

void HostProcess::restart(bool restart)
{
    if (process && !running) {
        // Between the exit of a host and the close of its handle: the close decides.
        restartOnExit = restart;
        return;
    }
    if (restart && !running)
        spawn();
    restartOnExit = restart;
    // Only a live child is signalled: the pid of a host that has gone may belong to another
    // process by now, and a handle that never ran has no pid at all.
    if (running)
        uv_process_kill(process.get(), SIGTERM);
}

}  // namespace brisant
