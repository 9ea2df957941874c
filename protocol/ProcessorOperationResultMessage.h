// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

namespace Brisant4
{

// Host -> engine: the plugin in each slot after an operation, or an error.
class ProcessorOperationResultMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 11;

    // Slot indices at or above this are ignored when received: no host has that many slots, and
    // growing the list to twice a corrupt index could exhaust memory.
    static constexpr std::int32_t maxSlotIndex = 63;

    ProcessorOperationResultMessage() : SerializableMessage (typeId), slots (4) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    std::uint8_t failed = 0;
    juce::String error;
    std::vector<std::optional<juce::PluginDescription>> slots; // indexed by slot

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
