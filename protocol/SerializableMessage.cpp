// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/SerializableMessage.h"

#include "protocol/Messages.h"
#include "protocol/MessageWriter.h"

#include <stdexcept>

namespace Brisant4
{

// Turns messages into bytes and back. serialize() writes the type byte and lets the concrete class
// add its fields, while parseMessage() uses that first byte to choose the class and has the new
// object read the whole input again. A message class therefore needs its own typeId, a case in the
// switch, and a getSize() that covers what writeFields() writes.
void SerializableMessage::serialize (void* buffer, std::size_t size) const
{
    // Checking before the first write is what leaves a refused buffer unchanged.
    if (buffer == nullptr || size < getSize())
        throw std::runtime_error ("Buffer too small");

    MessageWriter writer (buffer, size);
    writer.writeByte (type);
    writeFields (writer);
}

namespace
{
template <typename Message>
std::unique_ptr<SerializableMessage> makeMessage (const void* data, std::size_t size)
{
    // The object is owned from the start, so it is freed if deserialize() throws.
    auto message = std::make_unique<Message>();
    // The data still begins with the type byte, which is why each deserialize() shown here first
    // reads and discards one byte.
    message->deserialize (data, size);
    return message;
}
} // namespace

std::unique_ptr<SerializableMessage> parseMessage (const void* data, std::size_t size)
{
    // The switch below reads the first byte, so it needs at least one.
    if (data == nullptr || size == 0)
        throw std::runtime_error ("Empty data");

    switch (*static_cast<const std::uint8_t*> (data))
    {
        case EventReportMessage::typeId:                   return makeMessage<EventReportMessage> (data, size);
        case ProcessorOperationMessage::typeId:            return makeMessage<ProcessorOperationMessage> (data, size);
        case ProcessorOperationResultMessage::typeId:      return makeMessage<ProcessorOperationResultMessage> (data, size);
        case ProcessorStateOperationMessage::typeId:       return makeMessage<ProcessorStateOperationMessage> (data, size);
        case ProcessorStateOperationResultMessage::typeId: return makeMessage<ProcessorStateOperationResultMessage> (data, size);
        case PluginScanMessage::typeId:                    return makeMessage<PluginScanMessage> (data, size);
        case PluginScanResultMessage::typeId:              return makeMessage<PluginScanResultMessage> (data, size);
        case PluginScanProgressMessage::typeId:            return makeMessage<PluginScanProgressMessage> (data, size);
        case ProcessAudioBufferMessage::typeId:            return makeMessage<ProcessAudioBufferMessage> (data, size);
        case ProcessAudioBufferResultMessage::typeId:      return makeMessage<ProcessAudioBufferResultMessage> (data, size);
        default:                                           throw std::runtime_error ("Unknown message type");
    }
}

} // namespace Brisant4
