// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Brisant4
{

// Writes the wire primitives (little-endian numbers, zero-terminated UTF-8 strings, plugin
// descriptions as XML text, audio blocks channel by channel) into a caller-supplied buffer.
class MessageWriter
{
public:
    MessageWriter (void* buffer, std::size_t size);

    void writeByte (std::uint8_t value);
    void writeInt (std::int32_t value);
    void writeFloat (float value);
    void writeString (const juce::String& text);
    void writeDescription (const juce::PluginDescription& description);
    void writeStringList (const std::vector<juce::String>& items);
    void writeDescriptionList (const std::vector<juce::PluginDescription>& items);
    void writeAudioBlock (const juce::AudioBuffer<float>& block);
    // The same layout from numChannels x numSamples samples in memory: interleaved (frame by
    // frame) or one channel after the other.
    void writeAudioBlock (const float* samples, int numChannels, int numSamples, bool interleaved);

    std::size_t getBytesWritten() const;

    // Sizes of the primitives on the wire.
    static std::size_t stringSize (const juce::String& text);
    static juce::String descriptionText (const juce::PluginDescription& description);
    static std::size_t descriptionSize (const juce::PluginDescription& description);
    static std::size_t audioBlockSize (const juce::AudioBuffer<float>& block);

private:
    juce::MemoryOutputStream stream;
};

} // namespace Brisant4
