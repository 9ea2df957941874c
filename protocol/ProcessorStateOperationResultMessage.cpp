// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ProcessorStateOperationResultMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

// Encodes the outcome of a state request. The error text has no flag of its own: status alone
// tells the reader whether it is there, so writer, reader and getSize() must test status the same
// way. The state has a separate flag and does not depend on status.
std::size_t ProcessorStateOperationResultMessage::getSize() const
{
    return 3 + (status == failure ? MessageWriter::stringSize (error) : 0)
             + (state ? MessageWriter::stringSize (*state) + 1 : 1);
}

void ProcessorStateOperationResultMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (slot);
    writer.writeByte (status);

    if (status == failure)
        writer.writeString (error);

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

void ProcessorStateOperationResultMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    slot = reader.readByte();
    status = reader.readByte();
    // Reading a text for another status would swallow the state flag; clearing error instead drops
    // what an earlier use left behind.
    error = status == failure ? reader.readString() : juce::String();

    state.reset();
    if (reader.readByte() != 0)
        state = reader.readString();
}

} // namespace Brisant4
