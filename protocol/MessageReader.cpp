// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/MessageReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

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

    return decodeUtf8 (std::string (start, length));
}

juce::String MessageReader::decodeUtf8 (const std::string& bytes)
{
    // bytes is zero-terminated, so the decoder cannot run past the data while it looks for the
    // continuation bytes of a cut-off sequence.
    const juce::CharPointer_UTF8 text (bytes.c_str());

    // JUCE keeps a string's bytes as they came but walks and measures it by decoding: for
    // malformed UTF-8 it steps past the terminator, and the string would be written back without
    // one. Such strings are rebuilt from their decoded characters instead.
    const auto size = static_cast<int> (std::min<std::size_t> (bytes.size(), std::numeric_limits<int>::max()));
    if (juce::CharPointer_UTF8::isValidString (bytes.c_str(), size)
        && juce::CharPointer_UTF8::getBytesRequiredFor (text) == bytes.size())
        return juce::String (text);

    juce::String rebuilt;
    for (auto p = text; p.getAddress() < bytes.c_str() + bytes.size();)
    {
        const auto c = p.getAndAdvance();
        if (c != 0)
            rebuilt += juce::CharPointer_UTF8::canRepresent (c) ? c : juce::juce_wchar (0xfffd);
    }
    return rebuilt;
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

    if (numChannels < 0 || numSamples < 0 || numChannels > maxChannels || sampleBytes > left)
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
    // A description is one element without children, optionally after the XML declaration.
    // Text of any other shape is refused before it reaches JUCE's XML parser, which recurses once
    // per nesting level and never returns from some malformed documents.
    auto element = text.trimStart();
    if (element.startsWith ("<?"))
    {
        const auto declarationEnd = element.indexOf ("?>");
        if (declarationEnd < 0)
            return std::nullopt;
        element = element.substring (declarationEnd + 2).trimStart();
    }
    if (! element.startsWith ("<PLUGIN") || element.indexOfChar (1, '<') >= 0)
        return std::nullopt;

    const auto xml = juce::parseXML (element);
    juce::PluginDescription description;
    if (xml == nullptr || ! description.loadFromXml (*xml))
        return std::nullopt;
    return description;
}

} // namespace Brisant4
