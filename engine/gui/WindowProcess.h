// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "gui/WindowMessage.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace brisant {

// The settings window's process: brisant-window, next to the engine's own executable, which holds
// the engine's only connection to the X server. A server that stops answering, dies or destroys
// the window can hold up or end that process only; the engine ends it whenever it likes (SIGKILL
// never waits for the server), so nothing in the engine ever waits on Xlib.
//
// Threads: the window thread.
class WindowProcess {
public:
    WindowProcess() = default;
    ~WindowProcess();  // kills and reaps the process
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    // Starts the process with the socket and the frame's shared memory; false with the reason.
    bool start(std::string& error);

    // The engine's end of the socket: readable when a message waits or the process is gone.
    int socket() const { return engineSocket; }

    enum class Received { message, none, gone };
    // The next message without waiting; gone once the process closed its end (it ended).
    Received receive(WindowMessage& message);
    // Without waiting; false when the process is gone (or so far behind that it counts as such).
    bool send(const WindowMessage& message);

    // Where the engine writes a frame (kWindowFrameBytes).
    std::uint8_t* frame() { return pixels; }

    // Kills the process if it still runs and reaps it; how it ended, for the log ("" when it
    // never ran).
    std::string end();

private:
    int engineSocket = -1;
    int frameMemory = -1;
    std::uint8_t* pixels = nullptr;
    pid_t pid = -1;
    bool peerClosed = false;
};

}  // namespace brisant
