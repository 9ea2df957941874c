// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

struct GLFWwindow;
struct _XImage;

namespace brisant {

// Puts a frame's pixels into a GLFW window with plain X requests. Whatever the server does with
// the window (another client may destroy it) comes back as a protocol error to the process's
// handler; nothing here can fail in a worse way.
//
// Threads: the window process's only thread.
class WindowBlit {
public:
    // pixels: the frame, 8-bit BGRA with rows from the bottom up, read at each put.
    WindowBlit(GLFWwindow* window, const std::uint8_t* pixels, int width, int height);
    ~WindowBlit();
    WindowBlit(const WindowBlit&) = delete;
    WindowBlit& operator=(const WindowBlit&) = delete;

    // Sends the frame to the window.
    void put();

private:
    void* display;           // Display*
    unsigned long window;    // Window
    void* gc;                // GC
    _XImage* image;          // in the window's visual, top row first
    int width;
    int height;
    const std::uint8_t* pixels;
};

}  // namespace brisant
