// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioProfile.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <limits>
#include <stdexcept>
#include <utility>

namespace brisant {

nlohmann::json toJson(const AudioProfile& profile)
{
    return nlohmann::json{
        {"sampleRate", profile.sampleRate},
        {"framesPerBuffer", profile.framesPerBuffer},
        {"hostApiType", profile.hostApiType},
        {"hostApiName", profile.hostApiName},
        {"inputDevice", profile.inputDevice},
        {"inputDeviceName", profile.inputDeviceName},
        {"inputChannelCount", profile.inputChannelCount},
        {"inputSampleFormat", profile.inputSampleFormat},
        {"inputSuggestedLatency", profile.inputSuggestedLatency},
        {"inputChannelIndex", profile.inputChannelIndex},
        {"outputDevice", profile.outputDevice},
        {"outputDeviceName", profile.outputDeviceName},
        {"outputChannelCount", profile.outputChannelCount},
        {"outputSampleFormat", profile.outputSampleFormat},
        {"outputSuggestedLatency", profile.outputSuggestedLatency},
        {"playbackLatencySecond", profile.playbackLatencySecond},
    };
}

namespace {

// The library converts any stored number to the field's type with a plain cast: a number beyond
// the type's range is undefined behaviour for a float, a wrapped value for an integer, and 2.5
// channels quietly become 2. Such a number is as invalid as a string would be.
template <std::integral Integer>
void readInteger(const char* key, const nlohmann::json& value, Integer& field)
{
    using Limits = std::numeric_limits<Integer>;
    bool valid = true;
    if (value.is_number_unsigned())
        valid = std::in_range<Integer>(value.get<std::uint64_t>());
    else if (value.is_number_integer())
        valid = std::in_range<Integer>(value.get<std::int64_t>());
    else if (value.is_number_float()) {
        // The limits of 32-bit integers are exact as doubles.
        const double number = value.get<double>();
        valid = std::trunc(number) == number && number >= static_cast<double>(Limits::min()) &&
                number <= static_cast<double>(Limits::max());
    }
    if (!valid)
        throw std::out_of_range(fmt::format("\"{}\" must be a whole number from {} to {}, but is {}", key, Limits::min(),
                                            Limits::max(), value.dump()));
    // Other kinds keep the library's conversion and its type error.
    value.get_to(field);
}

}  // namespace

void readJsonOver(const nlohmann::json& section, AudioProfile& profile)
{
    auto read = [&section](const char* key, auto& field) {
        const auto member = section.find(key);
        if (member == section.end())
            return;
        if constexpr (std::integral<std::remove_reference_t<decltype(field)>>)
            readInteger(key, *member, field);
        else
            member->get_to(field);
    };
    read("sampleRate", profile.sampleRate);
    read("framesPerBuffer", profile.framesPerBuffer);
    read("hostApiType", profile.hostApiType);
    read("hostApiName", profile.hostApiName);
    read("inputDevice", profile.inputDevice);
    read("inputDeviceName", profile.inputDeviceName);
    read("inputChannelCount", profile.inputChannelCount);
    read("inputSampleFormat", profile.inputSampleFormat);
    read("inputSuggestedLatency", profile.inputSuggestedLatency);
    read("inputChannelIndex", profile.inputChannelIndex);
    read("outputDevice", profile.outputDevice);
    read("outputDeviceName", profile.outputDeviceName);
    read("outputChannelCount", profile.outputChannelCount);
    read("outputSampleFormat", profile.outputSampleFormat);
    read("outputSuggestedLatency", profile.outputSuggestedLatency);
    read("playbackLatencySecond", profile.playbackLatencySecond);
}

}  // namespace brisant
