// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/MessageWriter.h"

#include <algorithm>

#include <bit>

namespace Brisant4
{

// Serializes the wire primitives, lists, plugin descriptions and audio blocks into a buffer the
// caller provides. The stream cannot grow that buffer, so the static size functions let a caller
// measure the variable parts before allocating it. Lists and blocks begin with their counts, and
// numbers are little-endian, as JUCE's streams write them. Each size function has to change
// together with the write method it measures.
MessageWriter::MessageWriter (void* buffer, std::size_t size) : stream (buffer, size) {}

void MessageWriter::writeByte (std::uint8_t value)
{
    stream.writeByte (static_cast<char> (value));
}

void MessageWriter::writeInt (std::int32_t value)
{
    stream.writeInt (value);
}

void MessageWriter::writeFloat (float value)
{
    stream.writeFloat (value);
}

void MessageWriter::writeString (const juce::String& text)
{
    // OutputStream::writeString copies getNumBytesAsUTF8() + 1 raw bytes, which for a string
    // holding malformed UTF-8 need not end in the terminator; the terminator is written here.
    stream.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    stream.writeByte (0);
}

void MessageWriter::writeDescription (const juce::PluginDescription& description)
{
    stream.writeString (descriptionText (description));
}

// The count goes first, as four bytes. An empty string still takes one byte, its terminator, which
// the reader relies on when it checks a count against the bytes left.
void MessageWriter::writeStringList (const std::vector<juce::String>& items)
{
    writeInt (static_cast<std::int32_t> (items.size()));
    for (const auto& item : items)
        writeString (item);
}

void MessageWriter::writeDescriptionList (const std::vector<juce::PluginDescription>& items)
{
    writeInt (static_cast<std::int32_t> (items.size()));
    for (const auto& item : items)
        writeDescription (item);
}

void MessageWriter::writeAudioBlock (const juce::AudioBuffer<float>& block)
{
    const auto numChannels = block.getNumChannels();
    const auto numSamples = block.getNumSamples();
    writeInt (numChannels);
    writeInt (numSamples);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const float* samples = block.getReadPointer (channel);

        // The wire order is little-endian, so on such a machine a whole channel can be copied as
        // it lies in memory; elsewhere writeFloat swaps each sample.
        if constexpr (std::endian::native == std::endian::little)
        {
            stream.write (samples, static_cast<std::size_t> (numSamples) * sizeof (float));
        }
        else
        {
            for (int i = 0; i < numSamples; ++i)
                writeFloat (samples[i]);
        }
    }
}

// Produces the same bytes as the overload above, channel after channel, from one flat array that
// is either interleaved or holds its channels back to back.
void MessageWriter::writeAudioBlock (const float* samples, int numChannels, int numSamples, bool interleaved)
{
    writeInt (numChannels);
    writeInt (numSamples);
    const auto frames = static_cast<std::size_t> (numSamples);
    const auto channels = static_cast<std::size_t> (numChannels);

    // Gathered a cache-sized run at a time: a channel of an interleaved block is scattered.
    constexpr std::size_t run = 256;
    float gathered[run];
    for (std::size_t channel = 0; channel < channels; ++channel)
    {
        for (std::size_t start = 0; start < frames; start += run)
        {
            // The last run may be shorter: 600 frames go out as 256, 256 and 88.
            const auto count = std::min (run, frames - start);
            if (interleaved)
                for (std::size_t i = 0; i < count; ++i)
                    gathered[i] = samples[(start + i) * channels + channel];
            // In a stereo block of 512 frames, frame 256 of channel 1 is at index 513 when
            // interleaved (256 * 2 + 1) and at 768 when not (1 * 512 + 256).
            const float* from = interleaved ? gathered : samples + channel * frames + start;

            if constexpr (std::endian::native == std::endian::little)
            {
                stream.write (from, count * sizeof (float));
            }
            else
            {
                for (std::size_t i = 0; i < count; ++i)
                    writeFloat (from[i]);
            }
        }
    }
}

std::size_t MessageWriter::getBytesWritten() const
{
    return stream.getDataSize();
}

std::size_t MessageWriter::stringSize (const juce::String& text)
{
    return text.getNumBytesAsUTF8() + 1;
}

// Both writeDescription and descriptionSize take their text from here, so the measured size
// matches what is written. Each call builds the XML anew.
juce::String MessageWriter::descriptionText (const juce::PluginDescription& description)
{
    return description.createXml()->toString();
}

std::size_t MessageWriter::descriptionSize (const juce::PluginDescription& description)
{
    return stringSize (descriptionText (description));
}

std::size_t MessageWriter::audioBlockSize (const juce::AudioBuffer<float>& block)
{
    // Eight bytes for the two counts, then four per sample: 2 channels of 512 samples need 4104.
    // The counts are widened before multiplying, so the product is not computed in int.
    return 8 + 4 * static_cast<std::size_t> (block.getNumChannels()) * static_cast<std::size_t> (block.getNumSamples());
}

} // namespace Brisant4
