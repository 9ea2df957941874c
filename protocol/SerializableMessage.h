// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Brisant4
{

class MessageWriter;

// One message exchanged between the engine and the plugin host. Each nng message carries exactly
// one serialized object; its length is getSize(), and its first byte is `type`.
class SerializableMessage
{
public:
    explicit SerializableMessage (std::uint8_t messageType) : type (messageType) {}
    virtual ~SerializableMessage() = default;

    // Bytes the message needs on the wire (the audio messages include a few spare bytes).
    virtual std::size_t getSize() const = 0;

    // Writes the type byte and the fields from the start of the buffer. Throws
    // std::runtime_error "Buffer too small" without writing anything if size < getSize().
    virtual void serialize (void* buffer, std::size_t size) const;

    // Reads the fields that follow the type byte, overwriting this object's fields. Bytes missing
    // at the end read as 0 / empty; trailing bytes are ignored.
    virtual void deserialize (const void* data, std::size_t size) = 0;

    const std::uint8_t type;

protected:
    // Copies only ever happen between objects of the same concrete class, whose types are equal.
    SerializableMessage (const SerializableMessage&) = default;
    SerializableMessage& operator= (const SerializableMessage&) { return *this; }

    virtual void writeFields (MessageWriter& writer) const = 0;
};

// Builds the message a received byte string holds. Throws std::runtime_error "Empty data" for a
// null or empty input and "Unknown message type" for a first byte that names no message class.
std::unique_ptr<SerializableMessage> parseMessage (const void* data, std::size_t size);

} // namespace Brisant4
