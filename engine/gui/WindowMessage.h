// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisant {

// What the engine and the settings window's process (brisant-window) say to each other: one
// message per packet on a SOCK_SEQPACKET socket pair, which the window process finds as
// descriptor kWindowSocketFd. The frame's pixels lie beside it in shared memory (descriptor
// kWindowFrameFd): kWindowWidth x kWindowHeight pixels of 8-bit BGRA, rows from the bottom up,
// written by the engine before it sends `frame` and read by the window process until it answers
// `presented`. Both programs come from the same build and share this layout.
enum class WindowMessageType : std::uint8_t {
    // window process -> engine
    opened,          // the window is shown
    failed,          // no window: code = the GLFW error, text = its description; the process ends
    lost,            // the window or the X connection is gone: text = why; the process ends
    otherError,      // a protocol error that cost one request only: text
    presented,       // the frame is in the window; the shared memory is the engine's again
    closeRequested,  // the close button
    cursorPosition,  // x, y in window pixels
    mouseButton,     // code = button, value = 1 pressed or 0 released
    scroll,          // x, y offsets
    key,             // code = GLFW key code, value = 1 pressed, 0 released, 2 repeated
    character,       // code = Unicode code point
    focus,           // value = 1 focused, 0 not
    cursorInside,    // value = 1 the pointer entered the window, 0 it left
    // engine -> window process
    frame,        // a frame waits in the shared memory
    cursorShape,  // code = WindowCursor
};

enum class WindowCursor : std::int32_t { arrow, text, resizeVertical, resizeHorizontal, hand, hidden };

#pragma pack(push, 1)
struct WindowMessage {
    WindowMessageType type = WindowMessageType::opened;
    std::int32_t code = 0;
    std::int32_t value = 0;
    double x = 0;
    double y = 0;
    char text[200] = {};  // NUL-terminated
};
#pragma pack(pop)

inline constexpr int kWindowSocketFd = 3;
inline constexpr int kWindowFrameFd = 4;
inline constexpr int kWindowWidth = 540;
inline constexpr int kWindowHeight = 320;
inline constexpr std::size_t kWindowFrameBytes = std::size_t{kWindowWidth} * kWindowHeight * 4;

}  // namespace brisant
