// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/ClientFrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisant {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxPayload = 100000;

struct Frame {
    std::uint8_t first;      // FIN, RSV and opcode
    std::size_t size;        // payload bytes
    bool masked = true;
    int lengthBytes = 0;     // 0: the shortest encoding; else 2 or 8 extended length bytes

    Bytes payload() const
    {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
        return bytes;
    }

    Bytes encoded() const
    {
        Bytes out{first};
        const std::uint8_t mask = masked ? 0x80 : 0;
        const int extended = lengthBytes != 0 ? lengthBytes : size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
        out.push_back(static_cast<std::uint8_t>(mask | (extended == 0 ? size : extended == 2 ? 126 : 127)));
        for (int i = extended - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i)));
        const std::uint8_t key[4] = {0xA1, 0x07, 0x5C, 0xE3};
        if (masked)
            out.insert(out.end(), key, key + 4);
        const Bytes data = payload();
        for (std::size_t i = 0; i < size; ++i)
            out.push_back(masked ? data[i] ^ key[i % 4] : data[i]);
        return out;
    }
};

struct Outcome {
    Bytes forWslay;
    std::vector<Bytes> messages;
};

// Feeds stream in pieces of chunk bytes; wslay stops reading once stopAfter bytes went to it.
Outcome read(const Bytes& stream, std::size_t chunk, std::size_t stopAfter = SIZE_MAX)
{
    ClientFrameReader reader(kMaxPayload);
    Outcome outcome;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::uint8_t* data = stream.data() + at;
        std::size_t size = std::min(chunk, stream.size() - at);
        while (size > 0) {
            const auto piece = reader.next(data, size, outcome.forWslay.size() < stopAfter);
            if (piece.kind == ClientFrameReader::Piece::Kind::Message)
                outcome.messages.emplace_back(piece.data, piece.data + piece.size);
            else if (piece.kind == ClientFrameReader::Piece::Kind::ForWslay)
                outcome.forWslay.insert(outcome.forWslay.end(), piece.data, piece.data + piece.size);
        }
    }
    return outcome;
}

// Single-frame binary messages are read here whatever their length encoding and however the
// stream is cut; every other frame reaches wslay byte for byte, in order, and a fragmented
// message stays wslay's up to its last fragment, also around a control frame.
TEST(ClientFrameReaderTest, ReadsWholeBinaryFramesAndHandsEverythingElseToWslay)
{
    const std::vector<std::pair<Frame, bool>> frames = {  // frame, read here
        {{0x82, 70000}, true},
        {{0x82, 300}, true},
        {{0x82, 0}, true},
        {{0x82, 5}, true},
        {{0x89, 4}, false},                       // ping
        {{0x02, 10}, false},                      // first fragment
        {{0x8A, 0}, false},                       // pong between fragments
        {{0x82, 6}, false},                       // a new message inside one: wslay's error to report
        {{0x80, 10}, false},                      // last fragment
        {{0x82, 7}, true},
        {{0x81, 9}, false},                       // text: wslay checks its UTF-8
        {{0x82, 8, false}, false},                // unmasked
        {{0x82, 10, true, 2}, false},             // length not in its shortest form
        {{0x82, 200, true, 8}, false},
        {{0xC2, 4}, false},                       // RSV1 set
        {{0x82, kMaxPayload + 1}, false},         // too long: wslay closes with 1009
        {{0x82, kMaxPayload}, true},
        {{0x88, 2}, false},                       // close
    };
    Bytes stream;
    Outcome expected;
    for (const auto& [frame, here] : frames) {
        const Bytes bytes = frame.encoded();
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        if (here)
            expected.messages.push_back(frame.payload());
        else
            expected.forWslay.insert(expected.forWslay.end(), bytes.begin(), bytes.end());
    }
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{13}, std::size_t{4096}, stream.size()}) {
        const Outcome outcome = read(stream, chunk);
        EXPECT_TRUE(outcome.forWslay == expected.forWslay) << "pieces of " << chunk;
        ASSERT_EQ(outcome.messages.size(), expected.messages.size()) << "pieces of " << chunk;
        for (std::size_t i = 0; i < expected.messages.size(); ++i)
            EXPECT_TRUE(outcome.messages[i] == expected.messages[i]) << "message " << i << ", pieces of " << chunk;
    }
}

// Once wslay reads no more (it received a close, or refused a frame), whatever follows is its
// to ignore.
TEST(ClientFrameReaderTest, EverythingAfterWslayStoppedReadingGoesToIt)
{
    Bytes stream = Frame{0x88, 2}.encoded();
    const std::size_t closeSize = stream.size();
    for (const Frame& frame : {Frame{0x82, 40}, Frame{0x82, 3}}) {
        const Bytes bytes = frame.encoded();
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        const Outcome outcome = read(stream, chunk, closeSize);
        EXPECT_TRUE(outcome.messages.empty()) << "pieces of " << chunk;
        EXPECT_TRUE(outcome.forWslay == stream) << "pieces of " << chunk;
    }
}

}  // namespace
}  // namespace brisant
