// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's start-up routine: builds the services in their fixed order and hands each what it
// uses (the loop, the way to the front-end, its config section, the services a client's message
// goes to), runs the libuv default loop on the main thread until a "RequestExitEvent" or a
// termination signal stops it, and then tears the services down in their fixed order.
#include "CommandLine.h"
#include "audio/AudioPanel.h"
#include "audio/AudioService.h"
#include "config/ConfigSection.h"
#include "config/ConfigService.h"
#include "core/EventManager.h"
#include "core/EventParsers.h"
#include "core/Log.h"
#include "core/SelfTermination.h"
#include "core/StdinReader.h"
#include "core/UvHandle.h"
#include "gui/Gui.h"
#include "plugins/PluginPanel.h"
#include "plugins/PluginTab.h"
#include "websocket/WebsocketService.h"

#include <uv.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

namespace {

void progress(const char* line)
{
    std::cerr << line << std::endl;
}

// Sets up the runtime directory, the logger and the configuration. Without a directory the engine
// logs to the console only and never touches a config file. Whatever a failed step did not reach
// stays unset; the engine carries on.
void initRuntimeDirectory(brisant::ConfigService& config, const char* argument)
{
    try {
        if (argument == nullptr) {
            brisant::setUpEngineLogger(std::nullopt);
            return;
        }
        const std::filesystem::path runtimeDir(argument);
        const std::filesystem::path logDir = runtimeDir / "log";
        if (!std::filesystem::exists(logDir))
            std::filesystem::create_directory(logDir);
        // Logger first: when the log file cannot be opened, the configuration is not loaded either.
        brisant::setUpEngineLogger(logDir);
        config.path = (runtimeDir / "config.json").string();
        config.runtimeDir = runtimeDir.string();
        config.load();
    } catch (const std::exception& e) {
        std::cerr << "Fail to initialize config and logging system, reason: " << e.what() << std::endl;
        std::cerr << "  ...Continue" << std::endl;
    }
}

// A termination signal ends the engine the ordinary way: the loop stops, and the shutdown saves
// the configuration and ends the plugin host. The engine then exits with the signal's number.
std::vector<brisant::UvHandle<uv_signal_t>> watchTerminationSignals(uv_loop_t* loop, int& exitCode)
{
    std::vector<brisant::UvHandle<uv_signal_t>> watchers;
    for (const int signum : {SIGINT, SIGTERM, SIGABRT}) {
        brisant::UvHandle<uv_signal_t> watcher;
        if (const int rc = watcher.init(uv_signal_init, loop); rc != 0) {
            brisant::log::err("Failed to watch signal {}: {}", signum, uv_strerror(rc));
            continue;
        }
        watcher->data = &exitCode;
        uv_signal_start(watcher.get(), [](uv_signal_t* handle, int received) {
            std::printf("Received signal %d\n", received);
            std::fflush(stdout);
            *static_cast<int*>(handle->data) = received;
            uv_stop(handle->loop);
        }, signum);
        watchers.push_back(std::move(watcher));
    }
    return watchers;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace brisant;

    const CommandLine commandLine(argc, argv);
    if (commandLine.request() != CommandLine::Request::Run) {
        std::fputs(commandLine.request() == CommandLine::Request::Help ? CommandLine::helpText() : CommandLine::versionText(),
                   stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    std::srand(static_cast<unsigned>(std::time(nullptr)));

    // Every service runs on this loop, and is handed it.
    uv_loop_t* loop = uv_default_loop();

    progress("Init ConfigService...");
    auto config = std::make_unique<ConfigService>(*loop);

    progress("Init Runtime Directory...");
    initRuntimeDirectory(*config, commandLine.runtimeDirectory());

    progress("Init Event System...");
    registerEventParsers();
    auto events = std::make_unique<EventManager>(loop);
    events->subscribe("RequestExitEvent", [loop](const std::shared_ptr<Event>&) { uv_stop(loop); });
    int exitCode = 0;
    auto signalWatchers = watchTerminationSignals(loop, exitCode);

    // The services come next, in this order: plugin host, audio service, settings window,
    // WebSocket service (self-termination from isSelfTerminationEnabled on SHOULD_SUICIDE). The
    // WebSocket service's object comes first, because the plugin host and the audio service send
    // to the front-end through it from their start; it serves (listens, counts down, streams)
    // only at its place in the order, once the services its messages go to exist.
    auto websocket = std::make_unique<WebsocketService>(*loop, *events, isSelfTerminationEnabled(std::getenv("SHOULD_SUICIDE")));

    progress("Init Plugin System...");
    auto plugin = std::make_unique<PluginPanel>(*loop, *websocket, ConfigSection(*config, "PluginPanel"));
    auto pluginTab = std::make_unique<PluginTab>(*loop, *plugin);

    progress("Init Audio System...");
    // The constructor builds the backends (makeAudioBackends), lists the devices and loads the
    // profile. The stream opens once the hooks below are in place.
    auto audio = std::make_unique<AudioService>(*loop, *websocket, ConfigSection(*config, "Audio"));

    auto audioPanel = std::make_unique<AudioPanel>(*audio);
    auto gui = std::make_unique<Gui>(*events, audioPanel.get(), pluginTab.get());

    // The audio callback's two hooks into the WebSocket service. They are set before the stream
    // starts because the callback calls them without a lock: replacing one under a running
    // callback would race.
    audio->captureSink = [service = websocket.get()](const float* samples, unsigned long channels, unsigned long frames) {
        return service->pushCapture(samples, channels, frames);
    };
    audio->statusSink = [service = websocket.get()](bool playing, double positionSeconds, float levelA, float levelB) {
        return service->setPlaybackStatus(playing, positionSeconds, levelA, levelB);
    };
    websocket->serve(*audio, *plugin);

    // The window opens by itself only when the stream lacks a side: the user has to pick a device.
    // The stream opens off the loop: a profile with both sides hides the window at once, and the
    // window opens when the stream then fails to open.
    auto complete = [service = audio.get()] {
        const AudioProfile& p = service->profile;
        return p.inputChannelCount > 0 && p.inputDevice >= 0 && p.outputChannelCount > 0 && p.outputDevice >= 0;
    };
    if (complete())
        gui->hide();
    else
        gui->show();
    audio->openStream([service = audio.get(), window = gui.get(), wasComplete = complete()] {
        const bool opened = service->stream.handle && service->stream.inputChannels > 0 && service->stream.outputChannels > 0;
        if (wasComplete && !opened)
            window->show();
    });

    UvHandle<uv_timer_t> frameTimer;
    frameTimer.init(uv_timer_init, loop);
    frameTimer->data = gui.get();
    uv_timer_start(frameTimer.get(), [](uv_timer_t* timer) { static_cast<Gui*>(timer->data)->renderFrame(); }, 200, 16);

    auto stdinReader = std::make_unique<StdinReader>(*events, loop);

    uv_run(loop, UV_RUN_DEFAULT);
    // From here a further signal ends the engine at once, should the shutdown not.
    signalWatchers.clear();

    // Shutdown: services go in reverse dependency order (WebSocket, settings window, audio,
    // plugin host), then the bus and its command source, and the configuration last, which
    // writes unsaved changes.
    // The WebSocket service stops serving first; its object outlives the audio service and the
    // plugin host, whose teardown may still report through it (it drops that without a word).
    websocket->shutdown();
    frameTimer.reset();
    gui.reset();
    pluginTab.reset();
    audioPanel.reset();
    audio.reset();
    // Ends the plugin host and saves the panel.
    plugin.reset();
    websocket.reset();
    stdinReader.reset();
    events.reset();
    config.reset();
    // Lets the loop finish closing the handles released above.
    uv_run(loop, UV_RUN_NOWAIT);
    return exitCode;
}
