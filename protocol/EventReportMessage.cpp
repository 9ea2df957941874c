// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/EventReportMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

// Event reports take three bytes: a leading one that deserialize skips, then the event and the
// slot, which writeFields and deserialize must keep in the same order.
std::size_t EventReportMessage::getSize() const
{
    return 3;
}

void EventReportMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (event);
    writer.writeByte (slot);
}

void EventReportMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    event = reader.readByte();
    slot = reader.readByte();
}

} // namespace Brisant4
