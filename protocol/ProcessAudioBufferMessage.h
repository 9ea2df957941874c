// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace Brisant4
{

// Engine -> host: an audio block to run through a slot's plugin.
class ProcessAudioBufferMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 30;

    // getSize() counts this many bytes after the block that serialize() leaves untouched.
    static constexpr std::size_t spareBytes = 4;

    ProcessAudioBufferMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    // The message for a block held as numChannels x numSamples samples (interleaved, or one
    // channel after the other), written straight into buffer: the block is copied once on its
    // way out, with no buffer of its own. sizeFor gives what getSize() would; serializeSamples
    // throws like serialize() when buffer is smaller.
    static std::size_t sizeFor (int numChannels, int numSamples);
    static void serializeSamples (void* buffer, std::size_t size, std::int32_t slot, const float* samples,
                                  int numChannels, int numSamples, bool interleaved);

    std::int32_t slot = 0;
    juce::AudioBuffer<float> buffer;

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
