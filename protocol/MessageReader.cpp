#include "protocol/MessageReader.h"

#include <bit>
#include <cstring>

namespace Brisant4
{

MessageReader::MessageReader (const void* data, std::size_t size) : stream (data, size, false) {}

std::uint8_t MessageReader::readByte()
{
    return static_cast<std::uint8_t> (stream.readByte());
}

std::int32_t MessageReader::readInt()
{
    return stream.readInt();
}

float MessageReader::readFloat()
{
    return stream.readFloat();
}

juce::String MessageReader::readString()
{
    const auto* start = static_cast<const char*> (stream.getData()) + stream.getPosition();
    const auto left = getBytesLeft();
    const auto* terminator = static_cast<const char*> (std::memchr (start, 0, left));
    const auto length = terminator != nullptr ? static_cast<std::size_t> (terminator - start) : left;

    stream.skipNextBytes (static_cast<juce::int64> (terminator != nullptr ? length + 1 : length));
    return juce::String (juce::CharPointer_UTF8 (start), juce::CharPointer_UTF8 (start + length));
}

std::optional<juce::PluginDescription> MessageReader::readDescription()
{
    return parseDescription (readString());
}

std::optional<std::int32_t> MessageReader::readListCount()
{
    // Every item takes at least one byte on the wire (an empty string is its terminator alone).
    const auto count = readInt();
    if (count < 0 || static_cast<std::size_t> (count) > getBytesLeft())
        return std::nullopt;
    return count;
}

std::vector<juce::String> MessageReader::readStringList()
{
    std::vector<juce::String> items;
    if (const auto count = readListCount())
    {
        items.reserve (static_cast<std::size_t> (*count));
        for (std::int32_t i = 0; i < *count; ++i)
            items.push_back (readString());
    }
    return items;
}

std::vector<juce::PluginDescription> MessageReader::readDescriptionList()
{
    std::vector<juce::PluginDescription> items;
    if (const auto count = readListCount())
    {
        items.reserve (static_cast<std::size_t> (*count));
        for (std::int32_t i = 0; i < *count; ++i)
            items.push_back (readDescription().value_or (juce::PluginDescription()));
    }
    return items;
}

void MessageReader::readAudioBlock (juce::AudioBuffer<float>& block)
{
    const auto numChannels = readInt();
    const auto numSamples = readInt();
    const auto left = static_cast<std::uint64_t> (getBytesLeft());
    const auto sampleBytes = static_cast<std::uint64_t> (numChannels) * static_cast<std::uint64_t> (numSamples) * sizeof (float);

    // A channel list costs memory even without samples, so channels are bounded by the bytes left too.
    if (numChannels < 0 || numSamples < 0 || static_cast<std::uint64_t> (numChannels) > left || sampleBytes > left)
    {
        block.setSize (0, 0);
        return;
    }

    block.setSize (numChannels, numSamples, false, false, false);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        float* samples = block.getWritePointer (channel);
        stream.read (samples, static_cast<std::size_t> (numSamples) * sizeof (float));

        if constexpr (std::endian::native != std::endian::little)
            for (int i = 0; i < numSamples; ++i)
                samples[i] = std::bit_cast<float> (juce::ByteOrder::swap (std::bit_cast<juce::uint32> (samples[i])));
    }
}

std::size_t MessageReader::getBytesLeft()
{
    return static_cast<std::size_t> (stream.getNumBytesRemaining());
}

bool MessageReader::isExhausted()
{
    return stream.isExhausted();
}

std::optional<juce::PluginDescription> MessageReader::parseDescription (const juce::String& text)
{
    // A description is one element without children. The XML parser recurses once per nesting
    // level, so deeply nested hostile text is refused before it reaches the parser.
    constexpr int maxTags = 16;
    int tags = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p == '<' && ++tags > maxTags)
            return std::nullopt;

    const auto xml = juce::parseXML (text);
    juce::PluginDescription description;
    if (xml == nullptr || ! description.loadFromXml (*xml))
        return std::nullopt;
    return description;
}

} // namespace Brisant4
