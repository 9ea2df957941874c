// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace Brisant4
{

// Host -> engine: a slot's plugin state after a get, or the error of a get or set.
class ProcessorStateOperationResultMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 16;

    static constexpr std::uint8_t success = 0;
    static constexpr std::uint8_t failure = 1;

    ProcessorStateOperationResultMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    std::uint8_t slot = 0;
    std::uint8_t status = success;
    juce::String error; // on the wire only when status is failure
    std::optional<juce::String> state;

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
