#include "protocol/ProcessAudioBufferMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

std::size_t ProcessAudioBufferMessage::getSize() const
{
    return 5 + MessageWriter::audioBlockSize (buffer) + spareBytes;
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
