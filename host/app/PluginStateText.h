// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace Brisant4
{

// The text form of a plugin's state bytes that travels between engine and host: JUCE's
// memory-block text encoding ("<byte count>.<6 bits per character>").
struct PluginStateText
{
    static juce::String encode(const juce::MemoryBlock& state);

    // The bytes of a state text; nothing when the text claims more bytes than its characters
    // can carry (a corrupt count must not make the host allocate without bound).
    static std::optional<juce::MemoryBlock> decode(const juce::String& text);
};

} // namespace Brisant4
