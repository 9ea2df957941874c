// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/Gui.h"

#include "core/EventManager.h"
#include "core/Log.h"
#include "gui/ConsoleLine.h"
#include "gui/GuiWindow.h"
#include "gui/XConnectionGuard.h"

#include <imgui.h>

#include <chrono>

namespace brisant {

Gui::Gui(EventManager& events, Drawable* audioPanel, Drawable* pluginPanel)
    : audioPanel(audioPanel), pluginPanel(pluginPanel), events(&events)
{
    events.subscribe("RequestShowGuiEvent", [this](const std::shared_ptr<Event>&) { show(); });
    events.subscribe("RequestHideGuiEvent", [this](const std::shared_ptr<Event>&) { hide(); });
    thread = std::thread([this] { run(); });
}

Gui::~Gui()
{
    {
        std::unique_lock guard(lock);
        quit = true;
        changed.notify_all();
        // A server that stopped answering (stopped, or a forwarded display whose network
        // dropped) holds the window thread in Xlib for good; cutting the socket ends that call
        // as a lost connection, and the thread hides the window as for any other loss.
        if (!changed.wait_for(guard, std::chrono::seconds(2), [this] { return finished; })) {
            log::err("Settings window: the X server does not answer; dropping the connection to it");
            XConnectionGuard::cutConnection();
        }
    }
    thread.join();
}

void Gui::show()
{
    std::lock_guard guard(lock);
    if (wanted) {
        // While the window is still being created the request is already under way.
        if (shown)
            writeConsoleLine("Window object existing... skip");
        return;
    }
    wanted = true;
    changed.notify_all();
}

void Gui::hide()
{
    std::lock_guard guard(lock);
    if (!wanted && !shown) {
        writeConsoleLine(kHiddenLine);
        return;
    }
    wanted = false;
    changed.notify_all();
}

bool Gui::isShown() const
{
    std::lock_guard guard(lock);
    return shown;
}

bool Gui::renderFrame()
{
    if (slot.load(std::memory_order_acquire) != Slot::ready)
        return false;
    std::unique_lock guard(lock);
    if (slot != Slot::ready)
        return false;
    slot = Slot::lent;
    changed.notify_all();
    changed.wait(guard, [this] { return slot != Slot::lent; });
    return true;
}

void Gui::run()
{
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return quit || wanted || shown; });
        if (quit)
            break;
        if (wanted && !shown) {
            guard.unlock();
            const bool created = createWindow();
            guard.lock();
            shown = created;
            // A failed show is not retried by itself: the next request tries again.
            wanted = wanted && created;
            if (created)
                writeConsoleLine(kShownLine);
            continue;
        }
        bool keep = wanted;
        if (keep) {
            guard.unlock();
            keep = frame();
            guard.lock();
        }
        if (quit)
            break;  // hidden below, once
        if (!keep || !wanted) {
            guard.unlock();
            destroyWindow();
            guard.lock();
            shown = false;
            wanted = false;
            writeConsoleLine(kHiddenLine);
        }
    }
    if (shown) {
        guard.unlock();
        destroyWindow();
        guard.lock();
        shown = false;
    }
    // The engine ends with the window hidden, and says so as it always did.
    writeConsoleLine(kHiddenLine);
    finished = true;
    changed.notify_all();
}

bool Gui::createWindow()
{
    window = GuiWindow::open();
    if (!window)
        return false;
    const GuiWindow::Fonts& fonts = window->fonts();
    defaultFont = fonts.fallback;
    textFont = fonts.text;
    iconFont = fonts.icons;
    iconGlyphs = fonts.iconGlyphs;
    return true;
}

void Gui::destroyWindow()
{
    window.reset();
    textFont = defaultFont = iconFont = nullptr;
    iconGlyphs = false;
}

bool Gui::frame()
{
    if (!window->poll() || !waitForLoop())
        return false;
    drawPanels();
    {
        std::lock_guard guard(lock);
        slot = Slot::none;
    }
    changed.notify_all();
    return window->present();
}

// Waits until the loop lends itself for the panels' draw calls; false when a hide request or
// the engine's end comes first.
bool Gui::waitForLoop()
{
    std::unique_lock guard(lock);
    slot = Slot::ready;
    changed.wait(guard, [this] { return slot == Slot::lent || quit || !wanted; });
    if (slot == Slot::lent)
        return true;
    slot = Slot::none;
    return false;
}

void Gui::drawPanels()
{
    ImGui::NewFrame();
    ImGui::StyleColorsLight();

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(GuiWindow::kWidth, GuiWindow::kHeight));
    ImGui::SetNextWindowBgAlpha(1.0f);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse;
    ImGui::Begin("Audio", nullptr, flags);
    if (ImGui::BeginTabBar("Tabs")) {
        if (ImGui::BeginTabItem("音频设备")) {
            if (audioPanel)
                audioPanel->draw(*this);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("VST3插件")) {
            pluginFormat = 0;
            if (pluginPanel)
                pluginPanel->draw(*this);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    ImGui::End();
    ImGui::Render();
}

}  // namespace brisant
