// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ProcessAudioBufferResultMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

// Returns a processed block together with a failure flag and an error text, both of which are on
// the wire even when nothing failed.
std::size_t ProcessAudioBufferResultMessage::getSize() const
{
    // Type, failed and slot make 6. The error text precedes the slot, so the offsets of slot and
    // block shift with its length.
    return 6 + MessageWriter::stringSize (error) + MessageWriter::audioBlockSize (buffer) + spareBytes;
}

void ProcessAudioBufferResultMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (failed);
    writer.writeString (error);
    writer.writeInt (slot);
    writer.writeAudioBlock (buffer);
}

void ProcessAudioBufferResultMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    failed = reader.readByte();
    error = reader.readString();
    slot = reader.readInt();
    reader.readAudioBlock (buffer);
}

} // namespace Brisant4
