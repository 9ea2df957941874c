// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ProcessorOperationMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

namespace
{
constexpr std::uint8_t descriptionMarker = 1;
constexpr std::uint8_t stateMarker = 2;
} // namespace

// Encodes a slot operation with two optional parts, a plugin description and a state text. Each
// part is announced by a marker byte, 0 meaning absent, so an absent state stays distinct from an
// empty one. deserialize() has to take the parts in the order they were written.
std::size_t ProcessorOperationMessage::getSize() const
{
    // The 4 covers type, operation, slot and the description marker; the state marker is counted
    // in the second term, so a message with neither part is 5 bytes.
    return 4 + (description ? MessageWriter::descriptionSize (*description) : 0)
             + (state ? MessageWriter::stringSize (*state) + 1 : 1);
}

void ProcessorOperationMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (operation);
    writer.writeByte (slot);

    if (description)
    {
        writer.writeByte (descriptionMarker);
        writer.writeDescription (*description);
    }
    else
    {
        writer.writeByte (0);
    }

    if (state)
    {
        writer.writeByte (stateMarker);
        writer.writeString (*state);
    }
    else
    {
        writer.writeByte (0);
    }
}

void ProcessorOperationMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    operation = reader.readByte();
    slot = reader.readByte();

    description.reset();
    // A marker other than 1 counts as absent, and no text is skipped for it.
    if (reader.readByte() == descriptionMarker)
    {
        description = reader.readDescription();
        // The failure is only logged: description stays empty and reading goes on with the state.
        if (! description)
            juce::Logger::writeToLog ("Failed to parse plugin description");
    }

    state.reset();
    if (reader.readByte() == stateMarker)
        state = reader.readString();
}

} // namespace Brisant4
