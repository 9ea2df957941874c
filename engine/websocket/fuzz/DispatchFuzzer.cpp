// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: client messages go through the real dispatch path into a real AudioService
// (no device behind it; its callback is driven directly after every message, as the stream
// would), the event bus and the real plugin chain client, whose Brisant4 (built beside this
// program) has the gain test plugin in slot 0 and nothing in slot 1, so plugin blocks travel to
// the host and back. Nothing may crash, read outside a buffer or hang; the loop's deferred work
// and the host's replies that have arrived run after each message. An input is one message, or several joined by
// "<NEXT>", so that a finding that needs an order of messages (upload, play, seek) replays from
// its own file whatever ran before.
#include "websocket/WebsocketService.h"

#include "audio/AudioService.h"
#include "config/ConfigSection.h"
#include "config/ConfigService.h"
#include "core/EventManager.h"
#include "core/Log.h"
#include "plugins/PluginPanel.h"
#include "plugins/tests/TestPluginDescription.h"

#include <spdlog/sinks/null_sink.h>

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using namespace brisant;

constexpr int kStreamRate = 48000;
constexpr unsigned long kCallbackFrames = 64;
constexpr int kCallbacksPerMessage = 2;
constexpr std::string_view kSeparator = "<NEXT>";
constexpr auto kHostReadyTimeout = std::chrono::seconds(120);

struct Engine {
    ConfigService config;
    std::unique_ptr<EventManager> events;
    std::unique_ptr<AudioService> audio;
    std::unique_ptr<PluginPanel> plugins;
    std::unique_ptr<WebsocketService> websocket;
    std::vector<float> input = std::vector<float>(kCallbackFrames * 2);
    std::vector<float> output = std::vector<float>(kCallbackFrames * 2);
};

Engine* engine = nullptr;

// The stream state openStream leaves for a 48000 Hz duplex stereo device, without the device.
void prepareStream(AudioService& audio)
{
    audio.profile.sampleRate = kStreamRate;
    audio.stream.inputChannels = 2;
    audio.stream.outputChannels = 2;
    audio.stream.inputChannelIndex = 1;
    audio.stream.sampleRate = kStreamRate;
    audio.stream.captureBlock.resize(1, kCallbackFrames);
    audio.stream.captureResampler = std::make_unique<StreamResampler>(1, kStreamRate, kCallbackFrames, 44100.0, kCallbackFrames);
    audio.stream.playbackResampler = std::make_unique<LivePlayback>(2, 44100.0, kStreamRate, 80 * kCallbackFrames, kCallbackFrames);
    audio.stream.monitorEnabled = true;
}

// Starts the plugin chain client with the gain plugin stored in slot 0 and waits until its host
// has loaded it: without it, plugin blocks would stop at the empty slot.
void startPluginChain(Engine& engine)
{
    const auto description = testing::testPluginDescription("BrisantGain.vst3");
    if (!description) {
        std::fprintf(stderr, "No description of %s/BrisantGain.vst3 from %s\n", TEST_PLUGIN_DIR, DESCRIBE_VST3);
        std::abort();
    }
    engine.config.root["PluginPanel"] = {{"slots", {{"0", PluginChain::descriptionToJson(*description)}}}};
    engine.plugins = std::make_unique<PluginPanel>(*uv_default_loop(), *engine.websocket, ConfigSection(engine.config, "PluginPanel"));
    const auto deadline = std::chrono::steady_clock::now() + kHostReadyTimeout;
    while (!engine.plugins->getSlot(0) || engine.plugins->slotState(0) != PluginChain::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "Brisant4 did not load the gain plugin into slot 0 within %lld s\n",
                         static_cast<long long>(kHostReadyTimeout.count()));
            std::abort();
        }
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Trace rings land in XDG_RUNTIME_DIR: keep them out of the user's own folder. No JACK server is started.
    static const auto home = std::filesystem::temp_directory_path() / ("brisant-fuzz-dispatch-" + std::to_string(getpid()));
    std::atexit([] { std::error_code ignored; std::filesystem::remove_all(home, ignored); });
    std::filesystem::create_directories(home / ".config");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    // The audio service's stream watch tries the absent device now and then; ALSA's PipeWire
    // plugin then loads libpipewire and unloads it with the device, leaving what pw_init
    // allocated behind in no module. LeakSanitizer would blame the input that turned the loop.
    // Kept loaded, those allocations stay reachable.
    dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_NODELETE);

    // Every line is formatted, none is kept.
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);

    engine = new Engine;
    engine->config.root = nlohmann::json::object();
    engine->config.path = (home / "config.json").string();
    engine->events = std::make_unique<EventManager>(uv_default_loop());
    engine->websocket = std::make_unique<WebsocketService>(*uv_default_loop(), *engine->events, false);
    engine->audio = std::make_unique<AudioService>(*uv_default_loop(), *engine->websocket, ConfigSection(engine->config, "Audio"));
    prepareStream(*engine->audio);

    WebsocketService* websocket = engine->websocket.get();
    AudioService* audio = engine->audio.get();
    audio->captureSink = [websocket](const float* samples, unsigned long channels, unsigned long frames) {
        return websocket->pushCapture(samples, channels, frames);
    };
    audio->statusSink = [websocket](bool playing, double position, float levelA, float levelB) {
        return websocket->setPlaybackStatus(playing, position, levelA, levelB);
    };
    startPluginChain(*engine);
    websocket->serve(*audio, *engine->plugins);
    for (std::size_t i = 0; i < engine->input.size(); ++i)
        engine->input[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    return 0;
}

static void runMessage(const std::uint8_t* data, std::size_t size)
{
    // Exactly the message's bytes, so that reading past its end is caught.
    const std::vector<std::uint8_t> message(data, data + size);
    engine->websocket->dispatchMessage(message.data(), message.size());

    CallbackTime time{0.0, 0.0, 0.0};
    for (int i = 0; i < kCallbacksPerMessage; ++i)
        AudioService::streamCallback(engine->input.data(), engine->output.data(), kCallbackFrames, time,
                                     i == 0 ? kInputOverflow : 0, engine->audio.get());
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const auto end = rest.find(kSeparator);
        const std::string_view message = rest.substr(0, end);
        runMessage(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
        if (end == std::string_view::npos)
            return 0;
        rest.remove_prefix(end + kSeparator.size());
    }
}
