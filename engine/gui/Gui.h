#pragma once

#include "gui/Drawable.h"

#include <memory>

struct ImFont;

namespace brisant {

class EventManager;

// The engine's settings window: a small always-on-top window with the tabs "音频设备" and
// "VST3插件", opened and closed on the front-end's request and drawn by a 16 ms loop timer.
// Each show creates the window, its GL context and the Dear ImGui context; each hide destroys
// them, so a hidden window costs nothing but the timer tick. Visibility is reported on standard
// output as { "event": "shown" } and { "event": "hidden" }.
//
// Threads: main thread only (constructor, show, hide, renderFrame and the panels' draw).
class Gui {
public:
    Gui(EventManager& events, Drawable* audioPanel, Drawable* pluginPanel);
    ~Gui();  // hides the window
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    void show();
    void hide();
    // One frame: pumps the window's events, hides the window when its close button was pressed,
    // draws the open tab and presents it. Does nothing while hidden.
    void renderFrame();

    bool isShown() const { return window != nullptr; }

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
    struct Window;

    // Creates the native window and its GL context; false (with the failure lines written)
    // when there is no display or no usable GL.
    bool createWindow();
    void drawFrame();

    std::unique_ptr<Window> window;
};

}  // namespace brisant
