// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "gui/WindowMessage.h"
#include "gui/window/WindowBlit.h"

#include <cstdint>
#include <memory>

struct GLFWcursor;
struct GLFWwindow;

namespace brisant {

// The settings window's native side, in a process of its own (brisant-window, started by the
// engine's WindowProcess): the GLFW window on the X server, the frames the engine draws put into
// it, and the window's input and close button sent back to the engine. This process holds the
// engine's only connection to the X server, so Xlib's ways of failing stay here: a lost
// connection ends the process through Xlib's own exit once the handler here has told the engine
// why, and so does a protocol error on the window's own resources (another client destroyed the
// window); an X server that stops answering holds up only this process, which the engine kills.
//
// Threads: the process's only thread.
class NativeWindow {
public:
    NativeWindow(int engineSocket, const std::uint8_t* frame);
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // Opens the window and serves the engine until it closes its end; the process's exit code.
    int run();

private:
    bool open();
    // Takes the engine's messages; false once the engine closed its end.
    bool serveEngine();
    void setCursor(WindowCursor shape);
    // A loss the handlers recorded goes to the engine; true when there was one.
    bool reportFailures();
    void sendPosition();

    static void onCursorPosition(GLFWwindow* window, double x, double y);
    static void onMouseButton(GLFWwindow* window, int button, int action, int mods);
    static void onScroll(GLFWwindow* window, double x, double y);
    static void onKey(GLFWwindow* window, int key, int scancode, int action, int mods);
    static void onCharacter(GLFWwindow* window, unsigned codepoint);
    static void onFocus(GLFWwindow* window, int focused);
    static void onCursorEnter(GLFWwindow* window, int entered);

    const std::uint8_t* frame;
    GLFWwindow* handle = nullptr;
    std::unique_ptr<WindowBlit> blit;
    GLFWcursor* cursors[5] = {};
    // The pointer's last position, sent before the next other event: motion comes in floods.
    double pointerX = 0;
    double pointerY = 0;
    bool positionPending = false;
};

}  // namespace brisant
