// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PluginScanMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

// Puts a scan request on the wire as type, action, format and a counted list of paths; getSize()
// and writeFields() have to follow the same layout that deserialize() reads.
std::size_t PluginScanMessage::getSize() const
{
    // Type, action and format take 1 byte each and the path count 4.
    std::size_t size = 7;
    for (const auto& path : paths)
        size += MessageWriter::stringSize (path);
    return size;
}

void PluginScanMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (action);
    writer.writeByte (format);
    writer.writeStringList (paths);
}

void PluginScanMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    action = reader.readByte();
    format = reader.readByte();
    paths = reader.readStringList();
}

} // namespace Brisant4
