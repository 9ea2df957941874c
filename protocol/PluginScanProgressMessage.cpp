// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PluginScanProgressMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

// Carries a float and two zero-terminated texts in a fixed order; the texts have no length prefix,
// so reading found is what locates scanning.
std::size_t PluginScanProgressMessage::getSize() const
{
    // The 5 is the type byte plus the float; texts "3" and "x.vst3" add 2 and 7, for 14 bytes.
    return 5 + MessageWriter::stringSize (found) + MessageWriter::stringSize (scanning);
}

void PluginScanProgressMessage::writeFields (MessageWriter& writer) const
{
    writer.writeFloat (progress);
    writer.writeString (found);
    writer.writeString (scanning);
}

void PluginScanProgressMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    progress = reader.readFloat();
    found = reader.readString();
    scanning = reader.readString();
}

} // namespace Brisant4
