#include "audio/ProfileStore.h"

#include "config/ConfigService.h"
#include "core/Log.h"
#include "core/ServiceRegistry.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <portaudio.h>

#include <algorithm>
#include <stdexcept>

namespace brisant {

AudioProfile ProfileStore::makeDefaultProfile()
{
    AudioProfile p;
    p.framesPerBuffer = 512;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    if (!api) {
        log::err("Fail to Get Host Api Info");
        return p;
    }
    p.hostApiType = api->type;
    p.hostApiName = api->name ? api->name : "";
    // A missing input leaves the output usable: a machine without a microphone still plays.
    if (const PaDeviceInfo* input = Pa_GetDeviceInfo(api->defaultInputDevice)) {
        p.inputDevice = api->defaultInputDevice;
        p.inputSampleFormat = 1;
        p.inputChannelCount = input->maxInputChannels >= 1 ? 1 : 0;
        p.inputSuggestedLatency = input->defaultLowInputLatency;
    } else {
        log::err("Fail to Get Input Device Info");
    }
    const PaDeviceInfo* output = Pa_GetDeviceInfo(api->defaultOutputDevice);
    if (!output) {
        log::err("Fail to Get Output Device Info");
        return p;
    }
    p.outputDevice = api->defaultOutputDevice;
    p.outputSampleFormat = 1;
    p.outputChannelCount = static_cast<std::uint32_t>(std::clamp(output->maxOutputChannels, 0, 2));
    p.outputSuggestedLatency = output->defaultLowOutputLatency;
    p.sampleRate = 44100;
    return p;
}

ProfileStore::Loaded ProfileStore::load(const ConfigService& config, const AudioProfile& fallback)
{
    Loaded loaded;
    try {
        const nlohmann::json& root = config.root;
        const nlohmann::json section = root.is_object() && root.contains("Audio") ? root["Audio"] : nlohmann::json();
        if (section.is_null() || (section.is_structured() && section.empty()))
            loaded.profile = fallback;
        else if (!section.is_object())
            // Its members could not be read; reading "nothing" would silently drop every device.
            throw std::runtime_error(fmt::format("type must be object, but is {}", section.type_name()));
        readJsonOver(section, loaded.profile);
    } catch (const std::exception& error) {
        log::err("Fail to load config: {}", error.what());
        loaded.failure = error.what();
        loaded.profile = fallback;
        log::info("Using default profile...");
    }
    return loaded;
}

void ProfileStore::save(const AudioProfile& profile)
{
    auto* config = findServiceAs<ConfigService>("Config");
    if (!config) {
        log::err("ConfigService is not available");
        return;
    }
    if (!config->root.is_object())
        config->root = nlohmann::json::object();
    config->root["Audio"] = toJson(profile);
    config->clean = false;
    config->write();
}

}  // namespace brisant
