// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/Messages.h"

#include <cstdint>
#include <vector>

namespace Brisant4::test
{

// Serializes into a buffer of exactly getSize() bytes pre-filled with a sentinel, so that tests
// can tell written bytes from the spare ones.
constexpr std::uint8_t sentinel = 0xEE;

inline std::vector<std::uint8_t> serializeToBytes (const SerializableMessage& message)
{
    std::vector<std::uint8_t> bytes (message.getSize(), sentinel);
    message.serialize (bytes.data(), bytes.size());
    return bytes;
}

inline juce::PluginDescription makeDescription (const juce::String& name)
{
    juce::PluginDescription description;
    description.name = name;
    description.descriptiveName = name;
    description.pluginFormatName = "VST3";
    description.category = "Fx";
    description.manufacturerName = "Acme";
    description.version = "1.0.0";
    description.fileOrIdentifier = "/usr/lib/vst3/" + name + ".vst3";
    description.uniqueId = 0x1234abcd;
    description.numInputChannels = 2;
    description.numOutputChannels = 2;
    return description;
}

inline juce::String xmlText (const juce::PluginDescription& description)
{
    return description.createXml()->toString();
}

} // namespace Brisant4::test
