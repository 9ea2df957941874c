// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Brisant4
{

// Reads the wire primitives from received bytes without copying them. Reads past the end yield 0,
// the empty string or an empty list, as JUCE's input streams do. Counts taken from the wire are
// checked against the bytes left before anything is allocated, so a corrupt count can never make
// the receiver allocate more than the message itself could hold.
class MessageReader
{
public:
    MessageReader (const void* data, std::size_t size);

    std::uint8_t readByte();
    std::int32_t readInt();
    float readFloat();
    juce::String readString();

    // The description whose XML text comes next, or nothing if the text does not load.
    std::optional<juce::PluginDescription> readDescription();

    // A negative count, or one larger than the bytes left, yields an empty list.
    std::vector<juce::String> readStringList();
    // As readStringList; an entry whose text does not load stays a default description.
    std::vector<juce::PluginDescription> readDescriptionList();

    // Resizes the block to the received channel and sample counts and fills it. Negative counts,
    // more than maxChannels channels, or samples that cannot fit in the bytes left yield an empty
    // block.
    void readAudioBlock (juce::AudioBuffer<float>& block);

    // Bounds the channel list, which costs memory even when a block has no samples.
    static constexpr std::int32_t maxChannels = 1024;

    std::size_t getBytesLeft();
    bool isExhausted();

    static std::optional<juce::PluginDescription> parseDescription (const juce::String& text);

private:
    std::optional<std::int32_t> readListCount();
    static juce::String decodeUtf8 (const std::string& bytes);

    juce::MemoryInputStream stream;
};

} // namespace Brisant4
