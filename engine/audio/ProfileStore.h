// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioProfile.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brisant {

class ConfigSection;
class DeviceCatalogue;

// The audio profile's home: the audio service's section of config.json ("Audio"), and the profile the
// backends' defaults describe when there is none.
//
// Threads: main thread only.
class ProfileStore {
public:
    // A host API's default input (one channel) and output (up to two), named, at the latency the
    // engine chooses for them; the catalogue's default host API when hostApi is -1 or has no devices.
    // quiet leaves out the error lines for missing devices (a retry that found nothing again).
    static AudioProfile makeDefaultProfile(const DeviceCatalogue& catalogue, std::int32_t hostApi = -1, bool quiet = false);
    // Whether the profile opens at least one side: a profile without devices is never stored.
    static bool hasDevices(const AudioProfile& profile);

    struct Loaded {
        AudioProfile profile;
        // Set when the section was malformed and fallback took its place: the reason.
        std::optional<std::string> failure;
    };
    // The section read over the built-in defaults (fallback when it is missing or empty).
    static Loaded load(const ConfigSection& section, const AudioProfile& fallback);
    // Replaces the section and has the file written; a profile without devices (nothing was
    // found, e.g. the sound server is not up yet) is not stored.
    static void save(ConfigSection& section, const AudioProfile& profile);
};

}  // namespace brisant
