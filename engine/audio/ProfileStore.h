#pragma once

#include "audio/AudioProfile.h"

#include <optional>
#include <string>

namespace brisant {

class ConfigService;

// The audio profile's home: the "Audio" section of config.json, and the profile PortAudio's
// defaults describe when there is none.
//
// Threads: main thread only.
class ProfileStore {
public:
    // PortAudio's default host API with its default input (one channel) and output (up to two).
    static AudioProfile makeDefaultProfile();

    struct Loaded {
        AudioProfile profile;
        // Set when the section was malformed and fallback took its place: the reason.
        std::optional<std::string> failure;
    };
    // config's section read over the built-in defaults (fallback when it is missing or empty).
    static Loaded load(const ConfigService& config, const AudioProfile& fallback);
    // Replaces the section and writes the file at once.
    static void save(const AudioProfile& profile);
};

}  // namespace brisant
