// SPDX-License-Identifier: GPL-3.0-or-later
// Figures, not a test: the cost of one settings-window frame with the "VST3插件" tab open and 200
// known plugins in its table, against the 16 ms frame period. Needs a display (run it under Xvfb:
// scripts/bench-plugin-tab) and starts the Brisant4 built next to it.
#include "config/ConfigService.h"
#include "config/ConfigSection.h"
#include "core/ClientOut.h"
#include "core/EventManager.h"
#include "gui/Gui.h"
#include "plugins/PluginPanel.h"
#include "plugins/PluginTab.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <uv.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPlugins = 200;
constexpr int kWarmUpFrames = 60;
constexpr int kFrames = 1000;
constexpr int kEmptyFrames = 300;
constexpr double kFramePeriodMs = 16.0;

double nowMs(clockid_t clock)
{
    timespec time{};
    clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) / 1e6;
}

// The tab bar keeps its selection only in memory; the benchmark asks it for the plugin tab the
// way a click would, through the next-selected tab.
bool selectPluginTab()
{
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr || context->TabBars.GetAliveCount() == 0)
        return false;
    ImGuiTabBar* bar = context->TabBars.GetByIndex(0);
    for (ImGuiTabItem& tab : bar->Tabs) {
        if (std::string(bar->GetTabName(&tab)) == "VST3插件") {
            bar->NextSelectedTabId = tab.ID;
            return true;
        }
    }
    return false;
}

struct Run {
    brisant::Gui* gui = nullptr;
    int frame = 0;
    std::vector<double> emptyCpuMs;  // the window with an empty tab, for comparison
    std::vector<double> cpuMs;
    std::vector<double> wallMs;
};

// No front-end is connected while the window draws.
class NoClient : public brisant::ClientOut {
public:
    void sendAudioStatus(std::string_view) override {}
    void sendDeviceChange(std::string_view) override {}
    void sendPluginStatus(std::string_view) override {}
    void sendProcessedBlock(std::int32_t, std::span<const float* const>, std::size_t) override {}
};

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

int main()
{
    brisant::EventManager events;
    brisant::ConfigService config;
    NoClient client;
    brisant::PluginPanel panel(*uv_default_loop(), client, brisant::ConfigSection(config, "PluginPanel"));
    brisant::PluginTab tab(*uv_default_loop(), panel);
    for (int i = 0; i < kPlugins; ++i) {
        juce::PluginDescription plugin;
        plugin.name = "Bench Plugin " + juce::String(i);
        plugin.manufacturerName = "Maker " + juce::String(i % 7);
        plugin.pluginFormatName = "VST3";
        plugin.fileOrIdentifier = "/usr/lib/vst3/Bench Plugin " + juce::String(i) + ".vst3";
        plugin.uniqueId = i + 1;
        panel.chain().knownPlugins.push_back(plugin);
    }
    brisant::Gui gui(events, nullptr, &tab);
    gui.show();
    // The window opens on the window thread.
    for (int wait = 0; wait < 3000 && !gui.isShown(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gui.isShown()) {
        std::fprintf(stderr, "no window: run under a display\n");
        return 1;
    }

    Run run;
    run.gui = &gui;
    uv_timer_t timer;
    uv_timer_init(uv_default_loop(), &timer);
    timer.data = &run;
    uv_timer_start(
        &timer,
        [](uv_timer_t* handle) {
            auto& run = *static_cast<Run*>(handle->data);
            // Frames: warm-up and the empty tab, then warm-up and the measured plugin tab.
            const int pluginTabFrom = kWarmUpFrames + kEmptyFrames;
            if (run.frame == pluginTabFrom && !selectPluginTab()) {
                std::fprintf(stderr, "no plugin tab\n");
                uv_stop(handle->loop);
                return;
            }
            const double cpu = nowMs(CLOCK_THREAD_CPUTIME_ID);
            const double wall = nowMs(CLOCK_MONOTONIC);
            // A tick while the window thread still presents the last frame draws nothing.
            if (!run.gui->renderFrame())
                return;
            const double cpuSpent = nowMs(CLOCK_THREAD_CPUTIME_ID) - cpu;
            if (run.frame >= kWarmUpFrames && run.frame < pluginTabFrom)
                run.emptyCpuMs.push_back(cpuSpent);
            if (run.frame >= pluginTabFrom + kWarmUpFrames) {
                run.cpuMs.push_back(cpuSpent);
                run.wallMs.push_back(nowMs(CLOCK_MONOTONIC) - wall);
            }
            if (++run.frame == pluginTabFrom + kWarmUpFrames + kFrames)
                uv_stop(handle->loop);
        },
        0, 16);
    uv_run(uv_default_loop(), UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
    gui.hide();

    if (run.cpuMs.size() != static_cast<std::size_t>(kFrames))
        return 1;
    std::printf("renderFrame, plugin tab, %d known plugins, %d frames (host %s)\n", kPlugins, kFrames,
                panel.isConnected() ? "connected" : "not connected");
    for (const auto& [name, values] : {std::pair{"thread CPU", &run.cpuMs}, std::pair{"wall", &run.wallMs},
                                       std::pair{"empty tab", &run.emptyCpuMs}}) {
        const double median = percentile(*values, 0.5);
        const double p99 = percentile(*values, 0.99);
        std::printf("  %-11s median %.3f ms (%.1f %% of %.0f ms), p99 %.3f ms (%.1f %%)\n", name, median,
                    100.0 * median / kFramePeriodMs, kFramePeriodMs, p99, 100.0 * p99 / kFramePeriodMs);
    }
    return 0;
}
