// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

struct GLFWwindow;
struct _XImage;

namespace brisant {

// Puts a frame's pixels into a GLFW window with plain X requests. Whatever the server does with
// the window (another client may destroy it) comes back as a protocol error, which
// XConnectionGuard takes; nothing here can fail in a worse way.
//
// Threads: the window thread.
class WindowBlit {
public:
    WindowBlit(GLFWwindow* window, int width, int height);
    ~WindowBlit();
    WindowBlit(const WindowBlit&) = delete;
    WindowBlit& operator=(const WindowBlit&) = delete;

    // Where the caller reads the frame into: 8-bit BGRA, rows from the bottom up.
    std::uint8_t* frame() { return pixels.data(); }
    // Sends the frame to the window.
    void put();

private:
    void* display;           // Display*
    unsigned long window;    // Window
    void* gc;                // GC
    _XImage* image;          // in the window's visual, top row first
    int width;
    int height;
    std::vector<std::uint8_t> pixels;
};

}  // namespace brisant
