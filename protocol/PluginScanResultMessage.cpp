// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PluginScanResultMessage.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

namespace Brisant4
{

// Sends the format and a counted list of plugin descriptions, sizing each one as the XML text it
// becomes on the wire.
std::size_t PluginScanResultMessage::getSize() const
{
    // Type and format take 1 byte each and the list count 4, so an empty list needs 6 bytes.
    std::size_t size = 6;
    for (const auto& plugin : plugins)
        size += MessageWriter::descriptionSize (plugin);
    return size;
}

void PluginScanResultMessage::writeFields (MessageWriter& writer) const
{
    writer.writeByte (format);
    writer.writeDescriptionList (plugins);
}

void PluginScanResultMessage::deserialize (const void* data, std::size_t size)
{
    MessageReader reader (data, size);
    reader.readByte();
    format = reader.readByte();
    plugins = reader.readDescriptionList();
}

} // namespace Brisant4
