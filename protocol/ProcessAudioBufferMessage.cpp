// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ProcessAudioBufferMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

#include <stdexcept>

namespace Brisant4
{

// Lays out an audio block as type, slot, channel count, sample count and samples. The bytes come
// either from the message's own buffer through writeFields() or from caller memory through
// serializeSamples(), and both routes must keep the same layout and size.
std::size_t ProcessAudioBufferMessage::getSize() const
{
    return 5 + MessageWriter::audioBlockSize (buffer) + spareBytes;
}

std::size_t ProcessAudioBufferMessage::sizeFor (int numChannels, int numSamples)
{
    // For 2 x 512 samples this gives 5 + 8 + 4096 + 4 = 4113; the casts make the product a size_t
    // instead of an int.
    return 5 + 8 + 4 * static_cast<std::size_t> (numChannels) * static_cast<std::size_t> (numSamples) + spareBytes;
}

void ProcessAudioBufferMessage::serializeSamples (void* buffer, std::size_t size, std::int32_t slot, const float* samples,
                                                  int numChannels, int numSamples, bool interleaved)
{
    if (buffer == nullptr || size < sizeFor (numChannels, numSamples))
        throw std::runtime_error ("Buffer too small");

    MessageWriter writer (buffer, size);
    // serialize() is not involved here, so the type byte that parseMessage() dispatches on is
    // written by hand.
    writer.writeByte (typeId);
    writer.writeInt (slot);
    writer.writeAudioBlock (samples, numChannels, numSamples, interleaved);
}

void ProcessAudioBufferMessage::writeFields (MessageWriter& writer) const
{
    writer.writeInt (slot);
    writer.writeAudioBlock (buffer);
}

void ProcessAudioBufferMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    slot = reader.readInt();
    reader.readAudioBlock (buffer);
}

} // namespace Brisant4
