// SPDX-License-Identifier: GPL-3.0-or-later
// brisant-window: the settings window's native side, started by the engine only (see
// NativeWindow and the engine's WindowProcess). Its one argument is the engine's process id; the
// socket to the engine and the frame's shared memory come as descriptors 3 and 4.
#include "gui/WindowMessage.h"
#include "gui/window/NativeWindow.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool isEngineSocket(int descriptor)
{
    int type = 0;
    socklen_t size = sizeof type;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

bool isFrameMemory(int descriptor)
{
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::size_t>(status.st_size) == brisant::kWindowFrameBytes;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace brisant;
    if (argc != 2 || !isEngineSocket(kWindowSocketFd) || !isFrameMemory(kWindowFrameFd)) {
        std::fprintf(stderr, "brisant-window: the settings window of brisant, started by brisant only\n");
        return 2;
    }
    // The window goes with the engine, also when the engine is killed while this process waits
    // on an X server that does not answer.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != argv[1])
        return 0;
    // A write to a server that died then fails, and Xlib reports the lost connection as such.
    std::signal(SIGPIPE, SIG_IGN);
    void* frame = ::mmap(nullptr, kWindowFrameBytes, PROT_READ, MAP_SHARED, kWindowFrameFd, 0);
    if (frame == MAP_FAILED) {
        std::perror("brisant-window: cannot map the frame");
        return 2;
    }
    NativeWindow window(kWindowSocketFd, static_cast<const std::uint8_t*>(frame));
    return window.run();
}
