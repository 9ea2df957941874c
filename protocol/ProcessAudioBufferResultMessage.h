// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace Brisant4
{

// Host -> engine: the block of a ProcessAudioBufferMessage after the slot's plugin processed it.
class ProcessAudioBufferResultMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 31;

    // getSize() counts this many bytes after the block that serialize() leaves untouched.
    static constexpr std::size_t spareBytes = 11;

    ProcessAudioBufferResultMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    std::uint8_t failed = 0;
    juce::String error;
    std::int32_t slot = 0;
    juce::AudioBuffer<float> buffer;

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
