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

    std::int32_t slot = 0;
    juce::AudioBuffer<float> buffer;

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
