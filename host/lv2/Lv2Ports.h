// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <lilv/lilv.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Brisant4
{

// The ports of an LV2 plugin as its metadata declares them, and the buses a host gives it:
// the audio ports of a port group form one bus, the ungrouped audio ports of a direction one
// more, its ungrouped side-chain inputs another; the group the plugin names as its main one
// comes first, side chains last, the other buses in the order of their first port. A bus's channels follow its ports' designations (left, right, ...)
// when every port has a different one, else they are plain (mono, stereo or discrete) channels
// in port order. Read once per instance; immutable afterwards.
class Lv2Ports
{
public:
    enum class Kind { audio, control, cv, atom, other };

    struct Port
    {
        uint32_t index;
        Kind kind;
        bool isInput;
        bool optional; // lv2:connectionOptional
        std::string symbol;
        float defaultValue = 0.0f;
        uint32_t minimumBufferBytes = 0; // rsz:minimumSize of an atom port
    };

    struct Bus
    {
        juce::String name;
        juce::AudioChannelSet layout;
        std::vector<uint32_t> ports; // port index of each channel, in channel order
    };

    Lv2Ports (LilvWorld& world, const LilvPlugin& plugin);

    std::vector<Port> ports; // by port index
    std::vector<Bus> inputBuses, outputBuses;
    std::optional<uint32_t> latencyPort; // the control output that reports latency
    bool inPlaceBroken = false;

    // Why a host cannot run the plugin (a port of a type it cannot connect); empty when it can.
    juce::String unsupported;

private:
    std::vector<Bus> busesOf (LilvWorld& world, const LilvPlugin& plugin, bool isInput) const;
};

} // namespace Brisant4
