// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ProcessorStateOperationMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

// Encodes a state request as operation, slot and a presence flag, followed by the state text when
// there is one.
std::size_t ProcessorStateOperationMessage::getSize() const
{
    // The 4 is type, operation, slot and flag, so state "Zm8=" gives 4 + 5 = 9 bytes.
    return state ? MessageWriter::stringSize (*state) + 4 : 4;
}

void ProcessorStateOperationMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (operation);
    writer.writeByte (slot);

    if (state)
    {
        writer.writeByte (1);
        writer.writeString (*state);
    }
    else
    {
        writer.writeByte (0);
    }
}

void ProcessorStateOperationMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    operation = reader.readByte();
    slot = reader.readByte();

    state.reset();
    // Any nonzero flag announces a text here, whereas ProcessorOperationMessage accepts just its
    // exact marker value.
    if (reader.readByte() != 0)
        state = reader.readString();
}

} // namespace Brisant4
