// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "gui/GuiFonts.h"
#include "gui/OffscreenGl.h"
#include "gui/WindowInput.h"
#include "gui/WindowMessage.h"
#include "gui/WindowProcess.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct ImFont;

namespace brisant {

// The settings window as the engine holds it: the window's process (WindowProcess), which owns
// the native window on the X server, and on the engine's side the off-screen GL context the
// frames are drawn in, the Dear ImGui context with its fonts and the input the process forwards.
// `open` writes the start-up lines the front-end reads ("1", or the failure lines); a window
// whose process reports a loss or ends shows as a failed `poll` or `present` with its log line.
// Nothing here talks to the X server, and every wait for the process can be called off.
//
// Threads: the window thread only, from `open` to destruction (the GL and Dear ImGui contexts
// belong to the thread that made them).
class GuiWindow {
public:
    static constexpr int kWidth = kWindowWidth;
    static constexpr int kHeight = kWindowHeight;

    // Blocks until the descriptor is readable and returns true, or returns false as soon as the
    // wait is called off (a hide request or the engine's end).
    using Wait = std::function<bool(int descriptor)>;

    enum class Opened { yes, failed, calledOff };
    // Failed: no display, no usable GL or no window (the failure lines written). Called off: the
    // wait for the process was called off before the window came (nothing written).
    static Opened open(const Wait& wait, std::unique_ptr<GuiWindow>& window);
    ~GuiWindow();  // ends the window's process, Dear ImGui and the GL context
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

    // Takes the process's messages and starts a Dear ImGui frame; false when the window has to
    // go (closed by its button, or lost).
    bool poll();
    // Renders the frame the panels drew, hands it to the process and waits until it is in the
    // window; false when the window was lost meanwhile (true also when the wait was called off).
    bool present(const Wait& wait);

private:
    GuiWindow() = default;
    void startImGui();
    // Takes every message waiting; false once the process is gone.
    bool drain();
    void handle(const WindowMessage& message);
    bool gone();
    void updateCursor();

    OffscreenGl gl;
    GuiFonts fontFiles;
    WindowInput input;
    Fonts loadedFonts;
    bool imguiStarted = false;
    bool closeRequested = false;
    bool awaitingPresent = false;
    bool otherErrorLogged = false;  // once per window
    std::string lossReason;         // what the process said before it ended
    WindowCursor cursor = WindowCursor::arrow;
    std::chrono::steady_clock::time_point lastFrame;
    WindowProcess process;  // last: ended first
};

}  // namespace brisant
