// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace brisant {

// What the stream is opened with; stored as the "Audio" section of config.json.
struct AudioProfile {
    std::int32_t sampleRate = 44100;
    std::uint32_t framesPerBuffer = 512;
    std::int32_t hostApiType = 2;
    std::string hostApiName;
    std::int32_t inputDevice = -1;
    std::string inputDeviceName;
    std::uint32_t inputChannelCount = 0;
    std::uint32_t inputSampleFormat = 1;
    double inputSuggestedLatency = 0.012;
    std::int32_t inputChannelIndex = 0;
    std::int32_t outputDevice = -1;
    std::string outputDeviceName;
    std::uint32_t outputChannelCount = 0;
    std::uint32_t outputSampleFormat = 1;
    double outputSuggestedLatency = 0.012;
    float playbackLatencySecond = 0.06f;
};

// The sixteen keys as one object.
nlohmann::json toJson(const AudioProfile& profile);
// Reads every known key of an object over profile; other keys are ignored. A member of the
// wrong kind throws nlohmann::json::type_error; a number that is not a whole number within an
// integer field's range throws std::out_of_range.
void readJsonOver(const nlohmann::json& section, AudioProfile& profile);

// One host API of the catalogue (a backend that answered).
struct HostApiEntry {
    std::int32_t type = 0;
    std::string name;
    std::int32_t deviceCount = 0;
    std::int32_t defaultInputDevice = -1;
    std::int32_t defaultOutputDevice = -1;
};

// One device of the catalogue, as its backend lists it.
struct DeviceEntry {
    std::string name;
    std::int32_t hostApi = -1;
    std::int32_t maxInputChannels = 0;
    std::int32_t maxOutputChannels = 0;
    double defaultLowInputLatency = 0;
    double defaultLowOutputLatency = 0;
    double defaultHighInputLatency = 0;
    double defaultHighOutputLatency = 0;
    double defaultSampleRate = 0;
    std::string description;  // what the settings show (name when empty)
};

}  // namespace brisant
