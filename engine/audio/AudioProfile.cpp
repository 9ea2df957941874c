#include "audio/AudioProfile.h"

#include <nlohmann/json.hpp>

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

void readJsonOver(const nlohmann::json& section, AudioProfile& profile)
{
    auto read = [&section](const char* key, auto& field) {
        if (auto member = section.find(key); member != section.end())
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
