// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "gui/Drawable.h"
#include "gui/GuiWindow.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct ImFont;

namespace brisant {

class EventManager;

// The engine's settings window: a small always-on-top window with the tabs "音频设备" and
// "VST3插件", opened and closed on the front-end's request. Visibility is reported on standard
// output as { "event": "shown" } and { "event": "hidden" }.
//
// The native window lives in a process of its own (GuiWindow, WindowProcess), so that an X
// server that stops answering, dies or destroys the window can hold up or end only that process.
// The engine's side of the window (the GL context, Dear ImGui, the fonts, the frames) runs on the
// window thread, so that a slow window creation (hundreds of milliseconds on a loaded machine)
// never holds up the loop: show and hide only record which state is wanted, and requests that
// arrive faster than the window can follow collapse to the last one. Every wait of the window
// thread for the window's process is called off by a hide request and by the engine's end, so
// the thread always ends at once. The panels' draw calls run on the window thread too, but only
// while the loop lends itself for them from its frame timer (renderFrame) and waits, so the
// panels see the loop's state exactly as if the loop drew them. A lost window or X connection
// hides the window (one log line and { "event": "hidden" }); the next show starts afresh.
//
// Threads: the constructor, destructor, show, hide and renderFrame on the loop thread; the
// window, the Dear ImGui context and the font fields below on the window thread (the panels
// reach them from their draw, which runs there).
class Gui {
public:
    Gui(EventManager& events, Drawable* audioPanel, Drawable* pluginPanel);
    ~Gui();  // hides the window and ends the window thread, at once whatever the display does
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    void show();
    void hide();
    // The frame timer's tick: when the window thread waits to draw a frame, lends it the loop
    // for the panels' draw calls and returns true once they are done; otherwise returns false
    // at once. Rendering and presenting the frame go on without the loop.
    bool renderFrame();

    // Whether the window exists now (a requested show may still be under way).
    bool isShown() const;

    Drawable* audioPanel = nullptr;
    Drawable* pluginPanel = nullptr;
    EventManager* events = nullptr;

    // Valid while shown. textFont and iconFont fall back to defaultFont; iconGlyphs tells whether
    // iconFont really holds the slot icons (otherwise panels draw them with primitives).
    ImFont* textFont = nullptr;
    ImFont* defaultFont = nullptr;
    ImFont* iconFont = nullptr;
    bool iconGlyphs = false;
    // Page of the plugin tab: 0 = VST3 (the only one this window shows), 2 = Audio Unit.
    int pluginFormat = 0;

private:
    // Where the frame handshake between the loop and the window thread stands.
    enum class Slot {
        none,   // the window thread is not ready for the panels' draw calls
        ready,  // the window thread waits for the loop
        lent,   // the loop waits while the window thread runs the panels' draw calls
    };

    // Window thread.
    void run();
    // Opens the native window and takes its fonts; failed (with the failure lines written) when
    // there is no display or no usable GL.
    GuiWindow::Opened createWindow();
    void destroyWindow();
    // One frame; false when the window has to go (closed, lost, or hidden while waiting).
    bool frame();
    bool waitForLoop();
    // GuiWindow's wait: until descriptor is readable, or false once a hide or the end wants the
    // window thread back.
    bool waitReadable(int descriptor);
    void wake();
    void drawPanels();

    std::unique_ptr<GuiWindow> window;  // window thread

    mutable std::mutex lock;
    std::condition_variable changed;
    bool wanted = false;  // the state the last request asked for
    bool shown = false;   // the window exists
    bool quit = false;
    std::atomic<Slot> slot{Slot::none};  // written under lock; read without it by renderFrame's fast path
    int wakeUp = -1;  // eventfd: a hide and the end call the window thread's waits off
    std::thread thread;
};

}  // namespace brisant
