// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app/PluginStateText.h"

namespace Brisant4
{

// Turns bytes into JUCE's text form and back, checking the count ahead of the dot before JUCE is
// asked to decode.
juce::String PluginStateText::encode(const juce::MemoryBlock& state)
{
    return state.toBase64Encoding();
}

std::optional<juce::MemoryBlock> PluginStateText::decode(const juce::String& text)
{
    const int dot = text.indexOfChar('.');
    if (dot < 0)
        return juce::MemoryBlock();

    const auto count = text.substring(0, dot).trim();
    if (!count.containsOnly("0123456789") || count.length() > 18)
        return std::nullopt;

    const auto claimed = count.getLargeIntValue();
    const auto characters = (juce::int64) (text.length() - dot - 1);
    // Rounds up: in "4.....+." the 6 characters allow (36 + 7) / 8 = 5 bytes, so a count of 4
    // passes.
    if (claimed > (characters * 6 + 7) / 8)
        return std::nullopt;

    juce::MemoryBlock state;
    state.fromBase64Encoding(text);
    return state;
}

} // namespace Brisant4
