// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/ProfileStore.h"

#include "audio/DeviceCatalogue.h"

#include "config/ConfigSection.h"
#include "core/Log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace brisant {

// Builds a profile from the catalogue's default devices and carries profiles to and from their
// configuration section. load reads the section over built-in values and falls back as a whole on
// bad data, reporting why; save refuses what hasDevices rejects. The functions are static and keep
// no state between calls, so the catalogue, the section and the fallback come from the caller.
AudioProfile ProfileStore::makeDefaultProfile(const DeviceCatalogue& catalogue, std::int32_t hostApi, bool quiet)
{
    AudioProfile p;
    p.framesPerBuffer = 512;
    // The sign and range tests come first, as they guard the index into hostApis.
    const bool chosen = hostApi >= 0 && static_cast<std::size_t>(hostApi) < catalogue.hostApis.size() &&
                        catalogue.hostApis[static_cast<std::size_t>(hostApi)].deviceCount > 0;
    const std::int32_t index = chosen ? hostApi : catalogue.defaultHostApi();
    // With no host API at all the caller gets a profile whose sides are not filled in, with the
    // buffer size set to 512.
    if (index < 0) {
        if (!quiet)
            log::err("Fail to Get Host Api Info");
        return p;
    }
    const HostApiEntry& api = catalogue.hostApis[static_cast<std::size_t>(index)];
    p.hostApiType = api.type;
    p.hostApiName = api.name;
    // A missing input leaves the output usable: a machine without a microphone still plays.
    if (catalogue.validDevice(api.defaultInputDevice)) {
        const DeviceEntry& input = catalogue.devices[static_cast<std::size_t>(api.defaultInputDevice)];
        p.inputDevice = api.defaultInputDevice;
        p.inputDeviceName = input.name;
        p.inputSampleFormat = 1;
        // A default input that reports no input channels gets 0, which hasDevices treats as a side
        // not in use.
        p.inputChannelCount = input.maxInputChannels >= 1 ? 1 : 0;
        p.inputSuggestedLatency = catalogue.automaticLatency(p.inputDevice, true);
    } else {
        if (!quiet)
            log::err("Fail to Get Input Device Info");
    }
    // Returning here keeps the input found above. The output fields and the sample rate stay at
    // AudioProfile's initial values.
    if (!catalogue.validDevice(api.defaultOutputDevice)) {
        if (!quiet)
            log::err("Fail to Get Output Device Info");
        return p;
    }
    const DeviceEntry& output = catalogue.devices[static_cast<std::size_t>(api.defaultOutputDevice)];
    p.outputDevice = api.defaultOutputDevice;
    p.outputDeviceName = output.name;
    p.outputSampleFormat = 1;
    // Clamped while still signed, so a negative count becomes 0 and not a huge unsigned number: 8
    // channels give 2, 1 gives 1, -1 gives 0.
    p.outputChannelCount = static_cast<std::uint32_t>(std::clamp(output.maxOutputChannels, 0, 2));
    p.outputSuggestedLatency = catalogue.automaticLatency(p.outputDevice, false);
    p.sampleRate = 44100;
    return p;
}

bool ProfileStore::hasDevices(const AudioProfile& profile)
{
    // An index alone is not enough: device 3 with 0 channels opens nothing. One complete side
    // suffices.
    return (profile.inputDevice >= 0 && profile.inputChannelCount > 0) ||
           (profile.outputDevice >= 0 && profile.outputChannelCount > 0);
}

ProfileStore::Loaded ProfileStore::load(const ConfigSection& stored, const AudioProfile& fallback)
{
    Loaded loaded;
    try {
        // Read inside the try, so an exception from the section itself also ends in the fallback.
        const nlohmann::json section = stored.get();
        // An empty array counts as missing, just like null or an empty object; an array with
        // elements is malformed and throws below.
        if (section.is_null() || (section.is_structured() && section.empty()))
            loaded.profile = fallback;
        else if (!section.is_object())
            // Its members could not be read; reading "nothing" would silently drop every device.
            throw std::runtime_error(fmt::format("type must be object, but is {}", section.type_name()));
        readJsonOver(section, loaded.profile);
    } catch (const std::exception& error) {
        log::err("Fail to load config: {}", error.what());
        loaded.failure = error.what();
        // Replaces the whole profile, so members read before the exception do not mix with the
        // fallback.
        loaded.profile = fallback;
        log::info("Using default profile...");
    }
    return loaded;
}

void ProfileStore::save(ConfigSection& section, const AudioProfile& profile)
{
    // Returning before set leaves the section as it is, so a profile stored earlier survives a
    // session in which no device was found.
    if (!hasDevices(profile)) {
        log::debug("Not storing an audio profile without devices");
        return;
    }
    section.set(toJson(profile));
}

}  // namespace brisant
