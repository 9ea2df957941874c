// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/ClientFrameReader.h"

#include <algorithm>
#include <cstring>

namespace brisant {

namespace {

// Splits the byte stream from a WebSocket client into pieces: whole binary messages unmasked here,
// and other frames passed on unchanged for wslay. next collects a frame head, asks readsHere
// whether to read the frame itself, and then either gathers the payload in message or forwards it
// as it arrives. Its state survives between calls, so a frame may be cut anywhere. A piece must be
// used before next is called again, because its memory may be reused or freed then.
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::uint8_t kOpcodeContinuation = 0x0;
constexpr std::uint8_t kOpcodeText = 0x1;
constexpr std::uint8_t kOpcodeBinary = 0x2;
// A buffer this large is given back after its message instead of being kept for the next one.
constexpr std::size_t kKeptCapacity = 1 << 20;

// The head's size, known from its first two bytes.
std::size_t headSizeFor(const std::uint8_t* head)
{
    const std::uint8_t length = head[1] & 0x7F;
    // A masked frame with length code 126 has a head of 2 + 2 + 4 = 8 bytes; the largest head is 2
    // + 8 + 4 = 14.
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((head[1] & kMasked) != 0 ? 4 : 0);
}

// out[i] = in[i] ^ key[(phase + i) % 4], eight bytes at a time.
void unmask(std::uint8_t* out, const std::uint8_t* in, std::size_t size, const std::uint8_t* key, std::size_t phase)
{
    std::uint8_t rotated[8];
    // Eight is a multiple of the key's four bytes, so one rotated word fits every step of the loop
    // below.
    for (std::size_t i = 0; i < 8; ++i)
        rotated[i] = key[(phase + i) % 4];
    std::uint64_t word;
    std::memcpy(&word, rotated, sizeof(word));
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, in + i, sizeof(bytes));
        bytes ^= word;
        std::memcpy(out + i, &bytes, sizeof(bytes));
    }
    for (; i < size; ++i)
        out[i] = in[i] ^ rotated[i % 8];
}

}  // namespace

ClientFrameReader::ClientFrameReader(std::size_t maxPayloadLength) : maxPayloadLength(maxPayloadLength) {}

bool ClientFrameReader::readsHere(bool wslayReading)
{
    const std::uint8_t length7 = head[1] & 0x7F;
    payloadLength = length7;
    if (length7 >= 126) {
        const std::size_t count = length7 == 126 ? 2 : 8;
        payloadLength = 0;
        for (std::size_t i = 0; i < count; ++i)
            payloadLength = (payloadLength << 8) | head[2 + i];
    }
    // A length must use its shortest form: code 126 for 126 to 65535, code 127 above that with the
    // top bit clear. A length of 100 written with code 126 is left to wslay.
    const bool minimal = length7 < 126 || (length7 == 126 && payloadLength >= 126) ||
                         (length7 == 127 && payloadLength > 0xFFFF && payloadLength >> 63 == 0);
    return wslayReading && !fragmented && head[0] == (kFin | kOpcodeBinary) &&
           (head[1] & kMasked) != 0 && minimal && payloadLength <= maxPayloadLength;
}

ClientFrameReader::Piece ClientFrameReader::next(const std::uint8_t*& data, std::size_t& size, bool wslayReading)
{
    // Runs only between frames, when the message handed out by an earlier call is no longer
    // needed.
    if (stage == Stage::Head && headSize == 0 && messageCapacity > kKeptCapacity) {
        message.reset();
        messageCapacity = 0;
    }

    // wslay reads no frame any more (a close or an error): all that comes is its to ignore.
    if (!wslayReading && stage != Stage::Payload) {
        if (stage == Stage::Head && headSize > 0) {
            // The head bytes held back so far go first, so wslay gets the stream in order; data
            // stays untouched for the next call.
            const Piece buffered{Piece::Kind::ForWslay, head, headSize};
            headSize = 0;
            return buffered;
        }
        const Piece rest{size > 0 ? Piece::Kind::ForWslay : Piece::Kind::None, data, size};
        data += size;
        size = 0;
        return rest;
    }

    while (size > 0) {
        if (stage == Stage::Head) {
            const std::size_t needed = headSize < 2 ? 2 : headSizeFor(head);
            const std::size_t take = std::min(needed - headSize, size);
            std::memcpy(head + headSize, data, take);
            headSize += take;
            data += take;
            size -= take;
            if (headSize < 2 || headSize < headSizeFor(head))
                continue;

            if (readsHere(wslayReading)) {
                if (payloadLength > messageCapacity) {
                    message = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(payloadLength));
                    messageCapacity = static_cast<std::size_t>(payloadLength);
                }
                remaining = payloadLength;
                stage = Stage::Payload;
                // An empty payload is finished here, because the loop would need another input
                // byte to reach the payload code.
                if (remaining > 0)
                    continue;
                stage = Stage::Head;
                headSize = 0;
                return {Piece::Kind::Message, message.get(), 0};
            }

            const std::uint8_t opcode = head[0] & 0x0F;
            // Control frames may come between fragments and must not change this flag. After a
            // text frame without FIN, a binary frame is left to wslay until a data frame with FIN
            // has passed.
            if (opcode == kOpcodeText || opcode == kOpcodeBinary || opcode == kOpcodeContinuation)
                fragmented = (head[0] & kFin) == 0;
            const Piece forwarded{Piece::Kind::ForWslay, head, headSize};
            headSize = 0;
            remaining = payloadLength;
            stage = remaining > 0 ? Stage::Forward : Stage::Head;
            return forwarded;
        }

        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, size));
        const std::uint8_t* from = data;
        data += take;
        size -= take;
        remaining -= take;
        if (stage == Stage::Forward) {
            if (remaining == 0)
                stage = Stage::Head;
            return {Piece::Kind::ForWslay, from, take};
        }

        // remaining is already reduced: of 10 bytes arriving as 6 and 4, the second part has
        // offset 10 - 0 - 4 = 6, so its unmasking starts at key index 2.
        const std::size_t offset = static_cast<std::size_t>(payloadLength - remaining - take);
        unmask(message.get() + offset, from, take, head + headSizeFor(head) - 4, offset % 4);
        if (remaining == 0) {
            stage = Stage::Head;
            headSize = 0;
            return {Piece::Kind::Message, message.get(), static_cast<std::size_t>(payloadLength)};
        }
    }
    return {};
}

}  // namespace brisant
