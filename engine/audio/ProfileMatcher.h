// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioProfile.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brisant {

class DeviceCatalogue;

// A stored profile matched to the devices the backends list now: where its devices are, what stands
// in for them when they are gone, and which latency a device change keeps.
//
// Threads: main thread only (it reads the catalogue, which the main thread rebuilds).
class ProfileMatcher {
public:
    explicit ProfileMatcher(const DeviceCatalogue& catalogue) : catalogue(catalogue) {}

    // The profile with its devices found in the catalogue: by name first (on the profile's host
    // API, then on any), by index for a profile stored without names. Empty when a side it uses
    // has no device any more, or when it uses no side at all. Latencies the engine chose for the
    // devices are chosen again (an ALSA plugin device stored with PortAudio's low latency gets the
    // floor).
    std::optional<AudioProfile> devicesOf(const AudioProfile& stored) const;
    // The default devices of chosen's host API (the catalogue's default one when it has none), with
    // chosen's rate, buffer and playback latency. Lookup failures are not logged again.
    AudioProfile standInFor(const AudioProfile& chosen) const;
    // A latency the user or the configuration chose stays when the device changes; one the engine
    // chose for the previous device is chosen afresh for the new one.
    double keptLatency(double current, std::int32_t previousDevice, std::int32_t device, bool input) const;
    // The profile's devices as a warning names them: by name, by index when stored without one.
    static std::string describeDevices(const AudioProfile& profile);

private:
    const DeviceCatalogue& catalogue;
};

}  // namespace brisant
