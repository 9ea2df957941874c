// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "gui/GuiFonts.h"
#include "gui/MouseReplay.h"
#include "gui/OffscreenGl.h"
#include "gui/WindowBlit.h"

#include <memory>

struct GLFWwindow;
struct ImFont;

namespace brisant {

// The settings window's native side: the GLFW window on the X server, the off-screen GL context
// its frames are drawn in, the Dear ImGui context with its fonts, and the blit that puts a
// finished frame into the window. `open` writes the start-up lines the front-end reads ("1", or
// the failure lines); a connection lost at any step shows as a failed `open`, `poll` or `present`
// with its log line.
//
// Threads: the window thread only, from `open` to destruction (Xlib, GLX and Dear ImGui's
// context all belong to the thread that made them).
class GuiWindow {
public:
    static constexpr int kWidth = 540;
    static constexpr int kHeight = 320;

    // Null when there is no display, no usable GL or no window (its lines written).
    static std::unique_ptr<GuiWindow> open();
    ~GuiWindow();  // tears the window down and ends GLFW's connection to the X server
    GuiWindow(const GuiWindow&) = delete;
    GuiWindow& operator=(const GuiWindow&) = delete;

    // Valid while the window lives. textFont and iconFont fall back to defaultFont; iconGlyphs
    // tells whether iconFont really holds the slot icons.
    struct Fonts {
        ImFont* text = nullptr;
        ImFont* fallback = nullptr;
        ImFont* icons = nullptr;
        bool iconGlyphs = false;
    };
    const Fonts& fonts() const { return loadedFonts; }

    // Pumps the window's events and starts a Dear ImGui frame; false when the window has to go
    // (closed by its button, or lost).
    bool poll();
    // Renders the frame the panels drew and puts it into the window; false when the window was
    // lost meanwhile.
    bool present();

private:
    GuiWindow() = default;
    bool lost();

    GLFWwindow* handle = nullptr;
    GuiFonts fontFiles;
    OffscreenGl gl;
    std::unique_ptr<WindowBlit> blit;
    MouseReplay mouse;
    Fonts loadedFonts;
    bool otherErrorLogged = false;  // once per window
};

}  // namespace brisant
