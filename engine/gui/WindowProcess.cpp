// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/WindowProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

// Starts the window program, exchanges fixed-size messages with it and ends it. start() sets up
// the shared memory and the socket pair before it spawns the child, and expects a fresh object
// because it overwrites the descriptors; whatever it opened before a failure is released by the
// destructor. receive() and send() then work on the engine's end without blocking. When receive()
// finds the connection gone it sets peerClosed, which makes end() give the child a moment to exit
// by itself before killing it.
extern char** environ;

namespace brisant {

namespace {

constexpr const char* kProgram = "brisant-window";

// Resolves the running executable's link, so neither the working directory nor PATH matters: an
// engine at /opt/app/engine gives /opt/app/brisant-window. An empty result means error holds the
// reason.
std::string programPath(std::string& error)
{
    std::error_code failure;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure) {
        error = "the engine's own executable is unknown: " + failure.message();
        return {};
    }
    const auto path = self.parent_path() / kProgram;
    if (!std::filesystem::is_regular_file(path, failure)) {
        error = path.string() + " is missing";
        return {};
    }
    return path.string();
}

// The code is a parameter because posix_spawn returns its error number instead of setting errno.
std::string errnoText(const char* what, int code)
{
    return std::string(what) + ": " + std::strerror(code);
}

}  // namespace

WindowProcess::~WindowProcess()
{
    // Does nothing if end() already ran, since that leaves pid at -1.
    end();
    if (pixels != nullptr)
        ::munmap(pixels, kWindowFrameBytes);
    if (frameMemory >= 0)
        ::close(frameMemory);
    if (engineSocket >= 0)
        ::close(engineSocket);
}

bool WindowProcess::start(std::string& error)
{
    const std::string path = programPath(error);
    if (path.empty())
        return false;
    frameMemory = ::memfd_create("brisant-window-frame", MFD_CLOEXEC);
    // A new memfd has size zero, and touching mapped pages beyond its end raises SIGBUS, so it is
    // sized first: 540 x 320 x 4 = 691200 bytes.
    if (frameMemory < 0 || ::ftruncate(frameMemory, static_cast<off_t>(kWindowFrameBytes)) != 0) {
        error = errnoText("no shared memory for the window's frames", errno);
        return false;
    }
    void* mapped = ::mmap(nullptr, kWindowFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, frameMemory, 0);
    if (mapped == MAP_FAILED) {
        error = errnoText("no shared memory for the window's frames", errno);
        return false;
    }
    // Set only after the check above: MAP_FAILED is not null, and the destructor unmaps anything
    // that is not null.
    pixels = static_cast<std::uint8_t*>(mapped);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errnoText("no socket to the window's process", errno);
        return false;
    }
    engineSocket = pair[0];
    const int windowSocket = pair[1];

    // The process gets its two descriptors at fixed numbers, the engine's standard error as both
    // of its output streams (standard output is the front-end's line channel), and nothing else.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, windowSocket, kWindowSocketFd);
    posix_spawn_file_actions_adddup2(&files, frameMemory, kWindowFrameFd);
    // Comes last because the dup2 actions still need the original descriptors, which may be
    // numbered 5 or higher.
    posix_spawn_file_actions_addclosefrom_np(&files, kWindowFrameFd + 1);
    // The engine ignores SIGPIPE and its threads may block signals; the window starts clean.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores the two signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::string parent = std::to_string(::getpid());
    char* arguments[] = {const_cast<char*>(kProgram), const_cast<char*>(parent.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid, path.c_str(), &files, &attributes, arguments, environ);
    // The cleanup precedes the check of rc so that success and failure share it. The engine must
    // not keep windowSocket: while a copy stayed open here, the child's exit would not show up in
    // receive().
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    ::close(windowSocket);
    if (rc != 0) {
        // After a failed spawn the value of pid is unspecified; -1 keeps end() from signalling an
        // unrelated process.
        pid = -1;
        error = errnoText(("cannot start " + path).c_str(), rc);
        return false;
    }
    return true;
}

WindowProcess::Received WindowProcess::receive(WindowMessage& message)
{
    // Loops past interrupted calls and short packets, which may already have overwritten part of
    // message, so its content counts only when Received::message is returned.
    for (;;) {
        const ssize_t got = ::recv(engineSocket, &message, sizeof message, MSG_DONTWAIT);
        if (got == static_cast<ssize_t>(sizeof message))
            return Received::message;
        if (got > 0)
            continue;  // not a message of this build: dropped
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Received::none;
        // Reached when recv returns 0, the peer having closed its end, and on any other error.
        peerClosed = true;
        return Received::gone;
    }
}

bool WindowProcess::send(const WindowMessage& message)
{
    for (;;) {
        const ssize_t sent = ::send(engineSocket, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof message))
            return true;
        // The engine sends one frame at a time and a cursor change with it: a full socket means
        // the process no longer reads.
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

std::string WindowProcess::end()
{
    // Also protects the kill() below, which with -1 would signal every process the engine may
    // signal.
    if (pid <= 0)
        return {};
    int status = 0;
    // With WNOHANG, 0 means still running. The retries below add up to about 100 ms (20 x 5 ms).
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A process that closed its socket is on its way out: its own exit status tells more.
    for (int tries = 0; done == 0 && peerClosed && tries < 20; ++tries) {
        ::usleep(5000);
        done = ::waitpid(pid, &status, WNOHANG);
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        // Blocks until the killed child is reaped, so that no zombie remains; a signal arriving
        // meanwhile only restarts the wait.
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    // Once reaped, the number may be given to another process, so a second end() must not use it.
    pid = -1;
    if (done < 0)
        return "the window's process was not found";
    if (WIFEXITED(status))
        return "the window's process ended with exit code " + std::to_string(WEXITSTATUS(status));
    return "the window's process ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace brisant
