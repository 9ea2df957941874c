// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace Brisant4
{

// Engine -> host: get a slot's plugin state, or set it from a state text.
class ProcessorStateOperationMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 15;

    static constexpr std::uint8_t getState = 0;
    static constexpr std::uint8_t setState = 1; // any value other than getState sets

    ProcessorStateOperationMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    std::uint8_t operation = getState;
    std::uint8_t slot = 0;
    std::optional<juce::String> state;

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
