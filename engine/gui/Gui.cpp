// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/Gui.h"

#include "core/EventManager.h"
#include "core/Log.h"
#include "gui/ConsoleLine.h"
#include "gui/GuiWindow.h"

#include <imgui.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brisant {

// Runs the settings window on a thread of its own. show and hide, called directly or by the two
// request events, record what is wanted; run, on the window thread, opens, draws and closes the
// window to match and prints the shown and hidden lines. For a frame the thread offers the slot as
// ready, the loop accepts in renderFrame and stands still while the panels draw, and the result is
// presented without it. lock guards the flags and the changes of slot, changed announces them, and
// wakeUp ends a wait in poll, which a condition variable cannot reach.
Gui::Gui(EventManager& events, Drawable* audioPanel, Drawable* pluginPanel)
    : audioPanel(audioPanel), pluginPanel(pluginPanel), events(&events)
{
    events.subscribe("RequestShowGuiEvent", [this](const std::shared_ptr<Event>&) { show(); });
    events.subscribe("RequestHideGuiEvent", [this](const std::shared_ptr<Event>&) { hide(); });
    wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeUp < 0)
        log::err("Settings window: no wake-up for the window thread: {}", std::strerror(errno));
    // Started last, so run finds the members above set, wakeUp among them, which it reads without
    // the lock.
    thread = std::thread([this] { run(); });
}

Gui::~Gui()
{
    {
        std::lock_guard guard(lock);
        quit = true;
        changed.notify_all();
    }
    wake();
    // The window thread never waits on the X server (the window's process does), and each of its
    // waits for that process ends on the wake-up.
    thread.join();
    if (wakeUp >= 0)
        ::close(wakeUp);
}

void Gui::wake()
{
    const std::uint64_t one = 1;
    // EAGAIN means the counter is full, so the descriptor is readable already and the wake-up is
    // not lost.
    if (wakeUp >= 0 && ::write(wakeUp, &one, sizeof one) < 0 && errno != EAGAIN)
        log::err("Settings window: cannot wake the window thread: {}", std::strerror(errno));
}

bool Gui::waitReadable(int descriptor)
{
    for (;;) {
        {
            // Checked before each poll. A hide that comes after the check leaves its wake-up in
            // the counter, so poll returns at once and the next pass sees the flag.
            std::lock_guard guard(lock);
            if (quit || !wanted)
                return false;
        }
        pollfd watched[2] = {{descriptor, POLLIN, 0}, {wakeUp, POLLIN, 0}};
        // Without an eventfd the flags are looked at every 100 ms instead, and watched[1].revents
        // keeps its initial 0.
        if (::poll(watched, wakeUp >= 0 ? 2 : 1, wakeUp >= 0 ? -1 : 100) < 0 && errno != EINTR) {
            log::err("Settings window: cannot wait for the window's process: {}", std::strerror(errno));
            return false;
        }
        if (watched[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(wakeUp, &count, sizeof count);
        }
        // Hang-ups and errors count as readable too, or the loop would spin on them.
        if (watched[0].revents != 0)
            return true;
    }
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
    // With no window open or on its way nobody else would answer, so the line is printed here;
    // otherwise the window thread prints it.
    if (!wanted && !shown) {
        writeConsoleLine(kHiddenLine);
        return;
    }
    wanted = false;
    changed.notify_all();
    wake();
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
    // Asked again under the lock, because waitForLoop may have withdrawn the offer since the first
    // look.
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
            // createWindow can wait in waitReadable, which takes the lock itself, so holding it
            // here would deadlock.
            guard.unlock();
            const GuiWindow::Opened opened = createWindow();
            guard.lock();
            shown = opened == GuiWindow::Opened::yes;
            // A failed show is not retried by itself: the next request tries again. One called
            // off by a hide answers that hide.
            if (opened == GuiWindow::Opened::failed)
                wanted = false;
            if (shown)
                writeConsoleLine(kShownLine);
            else if (opened == GuiWindow::Opened::calledOff && !quit && !wanted)
                writeConsoleLine(kHiddenLine);
            // The flags may have changed while the lock was free: a hide during the opening can
            // leave shown set and wanted clear, and the next pass then closes the window.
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
}

GuiWindow::Opened Gui::createWindow()
{
    const GuiWindow::Opened opened = GuiWindow::open([this](int descriptor) { return waitReadable(descriptor); }, window);
    if (opened != GuiWindow::Opened::yes)
        return opened;
    const GuiWindow::Fonts& fonts = window->fonts();
    defaultFont = fonts.fallback;
    textFont = fonts.text;
    iconFont = fonts.icons;
    iconGlyphs = fonts.iconGlyphs;
    return opened;
}

void Gui::destroyWindow()
{
    window.reset();
    // The fonts came from the window, so the pointers must not outlive it.
    textFont = defaultFont = iconFont = nullptr;
    iconGlyphs = false;
}

bool Gui::frame()
{
    if (!window->poll() || !waitForLoop())
        return false;
    drawPanels();
    {
        // The loop is let go before present, which may wait for the window's process.
        std::lock_guard guard(lock);
        slot = Slot::none;
    }
    changed.notify_all();
    return window->present([this](int descriptor) { return waitReadable(descriptor); });
}

// Waits until the loop lends itself for the panels' draw calls; false when a hide request or
// the engine's end comes first.
bool Gui::waitForLoop()
{
    std::unique_lock guard(lock);
    slot = Slot::ready;
    changed.wait(guard, [this] { return slot == Slot::lent || quit || !wanted; });
    // Tested before quit and wanted: once the loop has lent itself it is blocked in renderFrame,
    // and the frame has to go on to release it.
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
    // The End call of a tab bar or tab belongs inside its if, while End for the window is due
    // whatever Begin returns.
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
