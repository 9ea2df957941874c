// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/ProfileMatcher.h"

#include "audio/DeviceCatalogue.h"
#include "audio/ProfileStore.h"

#include <fmt/format.h>

namespace brisant {

// Fits saved audio profiles to the devices in the catalogue, working on copies and leaving both
// the stored profile and the catalogue unchanged. devicesOf resolves each side in use and gives up
// on the whole profile if one is missing; standInFor then offers a default that keeps the chosen
// timing. Latencies are treated alike in devicesOf and keptLatency: a value the catalogue
// recognises as automatic is computed anew, any other is kept.
std::optional<AudioProfile> ProfileMatcher::devicesOf(const AudioProfile& stored) const
{
    if (!ProfileStore::hasDevices(stored))
        return std::nullopt;
    AudioProfile p = stored;
    auto find = [&](const std::string& name, std::int32_t& device, std::string& storedName, std::uint32_t channels,
                    double& latency, bool input) {
        // A side that is not in use counts as found and is left as it was, so an output-only
        // profile still matches.
        if (device < 0 || channels == 0)
            return true;
        // Without a name the index is all there is, and it is accepted only if that device still
        // has channels in this direction.
        const std::int32_t found = name.empty() ? (catalogue.hasChannels(device, input) ? device : -1)
                                                : catalogue.findDevice(name, stored.hostApiType, input);
        if (found < 0)
            return false;
        if (catalogue.isAutomaticLatency(latency, found, input))
            latency = catalogue.automaticLatency(found, input);
        device = found;
        storedName = catalogue.nameOf(found);
        return true;
    };
    // Names are read from stored while results go into p. If the output fails after the input
    // matched, the half-updated p is dropped.
    if (!find(stored.inputDeviceName, p.inputDevice, p.inputDeviceName, p.inputChannelCount, p.inputSuggestedLatency, true) ||
        !find(stored.outputDeviceName, p.outputDevice, p.outputDeviceName, p.outputChannelCount, p.outputSuggestedLatency, false))
        return std::nullopt;
    // A match by name may lie on another host API than the stored one, so type and name are taken
    // from the device found. A negative type leaves the stored values.
    if (const std::int32_t type = catalogue.hostApiTypeOf(p.inputDevice >= 0 ? p.inputDevice : p.outputDevice); type >= 0) {
        p.hostApiType = type;
        p.hostApiName = catalogue.hostApiName(catalogue.hostApiIndexOf(type));
    }
    return p;
}

AudioProfile ProfileMatcher::standInFor(const AudioProfile& chosen) const
{
    AudioProfile p = ProfileStore::makeDefaultProfile(catalogue, catalogue.hostApiIndexOf(chosen.hostApiType), true);
    // These replace the default's own values: a chosen profile at 48000 Hz and 256 frames keeps
    // them instead of getting 44100 and 512.
    p.sampleRate = chosen.sampleRate;
    p.framesPerBuffer = chosen.framesPerBuffer;
    p.playbackLatencySecond = chosen.playbackLatencySecond;
    return p;
}

double ProfileMatcher::keptLatency(double current, std::int32_t previousDevice, std::int32_t device, bool input) const
{
    // Whether a latency was automatic can only be judged against the device it was set for, so
    // without a valid previous device it is chosen afresh.
    if (catalogue.validDevice(previousDevice) && !catalogue.isAutomaticLatency(current, previousDevice, input))
        return current;
    return catalogue.automaticLatency(device, input);
}

std::string ProfileMatcher::describeDevices(const AudioProfile& profile)
{
    // An unnamed device 3 with a named output reads: input "#3", output "Speakers".
    auto describe = [](const std::string& name, std::int32_t index) { return name.empty() ? fmt::format("#{}", index) : name; };
    return fmt::format("input \"{}\", output \"{}\"", describe(profile.inputDeviceName, profile.inputDevice),
                       describe(profile.outputDeviceName, profile.outputDevice));
}

}  // namespace brisant
