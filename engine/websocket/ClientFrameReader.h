// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brisant {

// Splits the client's byte stream into what the connection reads itself and what it hands to
// wslay. wslay unmasks a frame byte by byte and copies it three times on the way (its 4 KiB
// read buffer, one chunk per read, the joined message): for a plugin block's 32 KiB that was
// most of the engine's own time on the block's road. So a complete binary message in one frame
// is unmasked here, a word at a time, into a buffer that is reused; everything else (text
// frames, whose UTF-8 wslay checks, control frames, fragmented messages, frames wslay refuses,
// everything after wslay stopped reading) goes to wslay byte for byte as it came, so its
// checks, close handshake and errors stay as they are.
//
// Threads: the connection's (the loop thread).
class ClientFrameReader {
public:
    struct Piece {
        enum class Kind { None, ForWslay, Message };
        Kind kind = Kind::None;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    // Frames whose payload is longer than maxPayloadLength go to wslay, which refuses them.
    explicit ClientFrameReader(std::size_t maxPayloadLength);

    // Takes bytes from the front of [data, data + size), advancing both, and returns the next
    // piece: bytes for wslay (in the order received), or a whole message (valid until the next
    // call), or None once the input is used up. wslayReading says whether wslay still reads
    // frames; when it does not, whatever follows goes to it as it would have before.
    Piece next(const std::uint8_t*& data, std::size_t& size, bool wslayReading);

private:
    enum class Stage { Head, Payload, Forward };

    // Whether the complete head in `head` starts a frame read here; sets payloadLength.
    bool readsHere(bool wslayReading);

    std::size_t maxPayloadLength;
    Stage stage = Stage::Head;
    std::uint8_t head[14] = {};
    std::size_t headSize = 0;        // bytes of the current frame's head received
    std::uint64_t payloadLength = 0;
    std::uint64_t remaining = 0;     // payload bytes still to come (Payload, Forward)
    bool fragmented = false;         // wslay is inside a fragmented message
    // The message being read; not cleared when made, so a length announced by a client that
    // never sends the payload costs no more than the address space.
    std::unique_ptr<std::uint8_t[]> message;
    std::size_t messageCapacity = 0;
};

}  // namespace brisant
