// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

namespace brisant {

// An OpenGL 3 context that draws into a framebuffer of its own, with no X server in between:
// EGL's surfaceless platform (Mesa; the GPU's render node where there is one, llvmpipe
// otherwise). The settings window is drawn here and its pixels go to the window's process, which
// puts them into the native window. Rendering with GLX into the window itself is not safe against other clients:
// Mesa's software GLX reads the window's size with an unchecked XGetGeometry, and once another
// client destroyed the window it sizes its buffers from uninitialised values and corrupts the
// heap.
//
// Threads: the thread that created it (the context is current there).
class OffscreenGl {
public:
    OffscreenGl() = default;
    ~OffscreenGl();
    OffscreenGl(const OffscreenGl&) = delete;
    OffscreenGl& operator=(const OffscreenGl&) = delete;

    // Makes the context current with a width x height colour and depth target bound; false with
    // the reason when there is no EGL, no OpenGL 3 or no framebuffer.
    bool create(int width, int height, std::string& error);

    // The target's pixels as 8-bit BGRA, rows from the bottom up (OpenGL's order).
    void read(std::uint8_t* pixels) const;

private:
    void* display = nullptr;  // EGLDisplay
    void* context = nullptr;  // EGLContext
    unsigned framebuffer = 0;
    unsigned colour = 0;
    unsigned depth = 0;
    int width = 0;
    int height = 0;
};

}  // namespace brisant
