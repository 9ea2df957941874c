// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace Brisant4
{

// Engine -> host: report the slot list, load or unload a slot, or show, hide or toggle a slot's
// plugin editor.
class ProcessorOperationMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 10;

    static constexpr std::uint8_t reportSlots = 0;
    static constexpr std::uint8_t load = 1;
    static constexpr std::uint8_t unload = 2;
    static constexpr std::uint8_t showEditor = 3;
    static constexpr std::uint8_t hideEditor = 4;
    static constexpr std::uint8_t toggleEditor = 5;

    ProcessorOperationMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    std::uint8_t operation = reportSlots;
    std::uint8_t slot = 0;
    std::optional<juce::PluginDescription> description;
    std::optional<juce::String> state; // the plugin's state text, applied after loading

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
