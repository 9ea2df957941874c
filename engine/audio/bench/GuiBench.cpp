// SPDX-License-Identifier: GPL-3.0-or-later
// Figures, not a test: what the settings window costs the engine's loop. Run under an X server
// (Xvfb with Mesa's software GL is the worst case), ideally with a JACK server for a live stream:
//
//     Xvfb :99 & DISPLAY=:99 build/bin/bench_gui
//
// Prints the cost of a frame-timer tick while the window is hidden (and what that is as a share
// of one core at one tick per 16 ms), then the CPU and wall time of renderFrame while the audio
// tab is shown (median and 99th percentile over 1000 frames) against the 16 ms frame budget:
// what the loop pays for a frame, the panels' draw calls that run while it waits for the window
// thread (rendering and presenting happen after it, on the window thread).
#include "audio/AudioPanel.h"
#include "audio/AudioService.h"
#include "gui/Gui.h"

#include "config/ConfigSection.h"
#include "config/ConfigService.h"
#include "core/ClientOut.h"
#include "core/EventManager.h"

#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {

double seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main()
{
    using namespace brisant;
    constexpr double kFrameBudget = 0.016;

    EventManager events;
    // A document without a file: the profile is PortAudio's default and is written nowhere.
    ConfigService config;
    brisant::NoClientOut client;
    AudioService audio(*uv_default_loop(), client, ConfigSection(config, "Audio"));
    audio.openStream();
    while (audio.stream.opening())  // PortAudio answers through the loop
        uv_run(uv_default_loop(), UV_RUN_ONCE);
    AudioPanel panel(audio);
    Gui gui(events, &panel, nullptr);

    constexpr int kTicks = 1000000;
    const double hiddenStart = seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kTicks; ++i)
        gui.renderFrame();
    const double perTick = (seconds(CLOCK_THREAD_CPUTIME_ID) - hiddenStart) / kTicks;
    std::printf("hidden: %.1f ns of CPU per frame tick = %.5f %% of one core at one tick per 16 ms (target < 0.1 %%)\n",
                perTick * 1e9, perTick / kFrameBudget * 100.0);

    gui.show();
    // The window opens on the window thread.
    for (int wait = 0; wait < 3000 && !gui.isShown(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gui.isShown()) {
        std::fprintf(stderr, "bench_gui: no window (is DISPLAY set to a running X server?)\n");
        return 1;
    }
    // A frame is drawn when the window thread is ready for it; until then a tick returns at once.
    auto nextFrame = [&gui] {
        while (!gui.renderFrame())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    for (int i = 0; i < 50; ++i)  // the font texture and the first layouts
        nextFrame();
    constexpr int kFrames = 1000;
    std::vector<double> threadCpu, processCpu, wall;
    for (int i = 0; i < kFrames;) {
        const double t0 = seconds(CLOCK_THREAD_CPUTIME_ID);
        const double p0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double w0 = seconds(CLOCK_MONOTONIC);
        if (!gui.renderFrame()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        threadCpu.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - t0);
        processCpu.push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - p0);
        wall.push_back(seconds(CLOCK_MONOTONIC) - w0);
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        ++i;
    }
    auto report = [&](const char* name, const std::vector<double>& values) {
        const double median = percentile(values, 0.5);
        const double p99 = percentile(values, 0.99);
        std::printf("shown, %s: median %.3f ms (%.1f %% of the 16 ms budget), p99 %.3f ms (%.1f %%)\n", name,
                    median * 1e3, median / kFrameBudget * 100.0, p99 * 1e3, p99 / kFrameBudget * 100.0);
    };
    report("loop thread CPU", threadCpu);
    report("process CPU (GL threads included)", processCpu);
    report("wall", wall);
    gui.hide();
    audio.closeStream();
    return 0;
}
