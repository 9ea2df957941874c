// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any config.json is loaded and migrated by the real ConfigService, then read
// by every service that keeps a section in it (the audio service's "Audio" through its real
// loadProfile, with no device behind it; the plugin states), and written back. Nothing may crash
// or hang, and the written file must load again into exactly the document that was written:
// a setting is never lost or changed on the way to the disk.
#include "config/ConfigService.h"

#include "audio/AudioService.h"
#include "config/ConfigSection.h"
#include "core/ClientOut.h"
#include "core/Log.h"

#include <spdlog/sinks/null_sink.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

using namespace brisant;

struct Engine {
    ConfigService config;
    NoClientOut client;
    std::unique_ptr<AudioService> audio;
};

Engine* engine = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every write syncs the file: a memory-backed folder keeps that cheap where there is one.
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    static const auto runtime = base / ("brisant-fuzz-config-" + std::to_string(getpid()));
    std::atexit([] { std::error_code ignored; std::filesystem::remove_all(runtime, ignored); });
    std::filesystem::create_directories(runtime / ".config");
    setenv("HOME", runtime.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // the audio service's trace ring lands here too
    setenv("JACK_NO_START_SERVER", "1", 1);

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);

    engine = new Engine;
    engine->config.runtimeDir = runtime.string();
    engine->config.path = (runtime / "config.json").string();
    engine->audio = std::make_unique<AudioService>(*uv_default_loop(), engine->client, ConfigSection(engine->config, "Audio"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ConfigService& config = engine->config;
    {
        std::ofstream file(config.path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    config.root = nullptr;
    config.clean = true;
    try {
        config.load();
    } catch (const nlohmann::json::type_error&) {
        // A top level that is neither an object nor null: start-up catches this and runs on.
    }

    engine->audio->loadProfile();
    config.getPluginState("fuzz-plugin");
    config.setPluginState("fuzz-plugin", "state");
    if (!config.write())
        std::abort();

    // A document stored without a current version (the first section stored over an unreadable
    // file) is migrated on its next load, like any older document.
    nlohmann::json expected = config.root;
    if (!(expected.contains("version") && expected["version"] == 4)) {
        expected.erase("Vst3PluginPanel");
        expected.erase("slots");
        expected["version"] = 4;
    }
    config.root = nullptr;
    if (!config.load() || config.root != expected)
        std::abort();
    return 0;
}
