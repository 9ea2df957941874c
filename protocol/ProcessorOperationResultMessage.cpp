// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ProcessorOperationResultMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

#include <algorithm>

namespace Brisant4
{

// Reports either an error or the occupied slots, and failed decides which of the two is on the
// wire. Empty slots are left out, so each description travels with its index and deserialize()
// rebuilds the list by position, growing it when needed.
std::size_t ProcessorOperationResultMessage::getSize() const
{
    if (failed != 0)
        return MessageWriter::stringSize (error) + 2;

    // Type, failed and the 4-byte count; each occupied slot then adds a 4-byte index and its
    // description.
    std::size_t size = 6;
    for (const auto& entry : slots)
        if (entry)
            size += MessageWriter::descriptionSize (*entry) + 4;
    return size;
}

void ProcessorOperationResultMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (failed);

    if (failed != 0)
    {
        writer.writeString (error);
        return;
    }

    writer.writeInt (static_cast<std::int32_t> (std::count_if (slots.begin(), slots.end(), [] (const auto& entry) { return entry.has_value(); })));

    for (std::size_t index = 0; index < slots.size(); ++index)
    {
        if (slots[index])
        {
            writer.writeInt (static_cast<std::int32_t> (index));
            writer.writeDescription (*slots[index]);
        }
    }
}

void ProcessorOperationResultMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    failed = reader.readByte();
    error = {};
    // Earlier contents are dropped, so a failed result also ends up with 4 empty slots.
    slots.assign (4, std::nullopt);

    if (failed != 0)
    {
        error = reader.readString();
        return;
    }

    // Pairs past the end of the data would read as index 0 with a text that does not load and
    // change nothing, so the loop can stop there whatever the count claims.
    const auto count = reader.readInt();
    for (std::int32_t i = 0; i < count && ! reader.isExhausted(); ++i)
    {
        const auto index = reader.readInt();
        auto description = reader.readDescription();

        // The description is read before this check, so skipping a bad index still leaves the
        // reader at the next pair.
        if (index < 0 || index > maxSlotIndex)
            continue;

        const auto position = static_cast<std::size_t> (index);
        // Index 4 in a list of 4 resizes it to 8. Growth happens even if the description turns out
        // not to parse.
        if (position >= slots.size())
            slots.resize (std::max<std::size_t> (position * 2, position + 1));

        // A repeated index keeps the last description that parsed; one that fails leaves the slot
        // as it was.
        if (description)
            slots[position] = std::move (description);
    }
}

} // namespace Brisant4
