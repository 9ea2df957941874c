// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/PayloadBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace brisant {
namespace {

// A payload of the given fixed layout followed by `samples` bytes.
template <typename Layout>
std::vector<std::uint8_t> payloadOf(const Layout& layout, std::size_t samples)
{
    // The filler 0x5a first covers the whole buffer, then the copy below replaces the leading
    // sizeof(layout) bytes. The result is a vector of sizeof(layout) + samples bytes, where
    // `samples` counts bytes, not sample frames.
    std::vector<std::uint8_t> bytes(sizeof(layout) + samples, 0x5a);
    std::memcpy(bytes.data(), &layout, sizeof(layout));
    return bytes;
}

// Two conditions make a payload acceptable: the counts are valid, and the bytes they call for are
// present. A payload longer than needed passes too, since the comparison is >=.
bool accepted(std::uint32_t type, const std::vector<std::uint8_t>& payload)
{
    // The size goes in along with the pointer because a shortened payload can end inside its fixed
    // layout, and an empty vector may hand over a null pointer.
    const auto needed = requiredPayloadBytes(type, payload.data(), payload.size());
    return needed.invalidCounts == nullptr && payload.size() >= needed.bytes;
}

struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> payload;
    bool exact;  // true: the smallest payload its counts allow; false: refused as it is
};

// Each exact payload is accepted and refused one byte short, for every type and command; counts
// that announce more samples than the payload holds (or than any message could) are refused.
TEST(PayloadBytesTest, EveryTypeIsRefusedOneByteShortAcceptedExactAndRefusedForHugeCounts)
{
    // With two channels this announces 50,000,000 x 2 x 4 = 400,000,000 sample bytes, while the
    // payloads that use it hold 64 or 4096.
    constexpr std::int32_t huge = 50'000'000;
    // Exact sizes follow frames x channels x 4 bytes: 3 x 2 gives the 24 of "live stereo", 5 x 2
    // the 40 of "upload". Zero channels are refused for live playback but need just the layout for
    // plugin blocks and uploads. An unknown command still needs its four-byte command word, and an
    // unknown type needs nothing.
    const std::vector<Case> cases = {
        {"live stereo", 0, payloadOf(LivePlaybackPayload{3, 2, 44100.0f, 1}, 24), true},
        {"live 0 frames", 0, payloadOf(LivePlaybackPayload{0, 2, 44100.0f, 1}, 0), true},
        {"live huge", 0, payloadOf(LivePlaybackPayload{huge, 2, 44100.0f, 1}, 64), false},
        {"live negative frames", 0, payloadOf(LivePlaybackPayload{-1, 2, 44100.0f, 1}, 0), false},
        {"live no channels", 0, payloadOf(LivePlaybackPayload{4, 0, 44100.0f, 1}, 0), false},
        {"plugin block", 1, payloadOf(PluginProcessingPayload{0, 4096, 2, 0, 1}, 4096 * 2 * 4), true},
        {"plugin 0 frames", 1, payloadOf(PluginProcessingPayload{0, 0, 2, 0, 1}, 0), true},
        {"plugin 4096 x 2 without samples", 1, payloadOf(PluginProcessingPayload{0, 4096, 2, 0, 1}, 0), false},
        {"plugin huge", 1, payloadOf(PluginProcessingPayload{0, huge, 2, 0, 1}, 4096), false},
        {"plugin largest counts", 1, payloadOf(PluginProcessingPayload{0, 0x7fffffff, 0x7fffffff, 0, 1}, 0), false},
        {"plugin negative channels", 1, payloadOf(PluginProcessingPayload{0, 16, -2, 0, 1}, 0), false},
        {"plugin negative frames", 1, payloadOf(PluginProcessingPayload{0, -16, 2, 0, 1}, 0), false},
        {"plugin no channels", 1, payloadOf(PluginProcessingPayload{0, 16, 0, 0, 1}, 0), true},
        {"event", 3, payloadOf(EventRequestPayload{0}, 0), true},
        {"status query", 5, {}, true},
        {"play", 8, payloadOf(PlaybackPlayPayload{0, 0.0f, 1.0f}, 0), true},
        {"seek", 8, payloadOf(PlaybackPositionPayload{1, 0.5f}, 0), true},
        {"stop", 8, payloadOf(PlaybackPositionPayload{2, 0.5f}, 0), true},
        {"unknown command", 8, payloadOf(std::uint32_t{4}, 0), true},
        {"upload", 8, payloadOf(PlaybackUploadPayload{3, {0, 0}, 5, 2, 48000.0f, 1}, 40), true},
        {"upload no channels", 8, payloadOf(PlaybackUploadPayload{3, {0, 0}, 5, 0, 48000.0f, 1}, 0), true},
        {"upload huge", 8, payloadOf(PlaybackUploadPayload{3, {0, 0}, 0x40000000, 1, 48000.0f, 1}, 64), false},
        // 2^31 x 2^31 x 4 bytes is 2^64: in 64 bits it would wrap to an empty payload.
        {"upload wrapping", 8, payloadOf(PlaybackUploadPayload{3, {0, 0}, 0x80000000u, 0x80000000u, 48000.0f, 1}, 0), false},
        {"upload largest counts", 8, payloadOf(PlaybackUploadPayload{3, {0, 0}, 0xffffffffu, 0xffffffffu, 48000.0f, 1}, 0), false},
        {"unknown type", 9, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Either reason for a refusal will do here: counts reported as invalid, or more bytes
        // required than the payload has.
        if (!c.exact) {
            EXPECT_FALSE(accepted(c.type, c.payload));
            continue;
        }
        // The exact number is compared, not just the verdict, so a requirement that came out too
        // small would show even though the payload is accepted.
        const auto needed = requiredPayloadBytes(c.type, c.payload.data(), c.payload.size());
        ASSERT_EQ(needed.invalidCounts, nullptr);
        EXPECT_EQ(needed.bytes, c.payload.size());
        EXPECT_TRUE(accepted(c.type, c.payload));
        // An empty payload has no byte to take away, and end() - 1 on it would be undefined.
        if (!c.payload.empty()) {
            EXPECT_FALSE(accepted(c.type, {c.payload.begin(), c.payload.end() - 1}));
        }
    }
}

}  // namespace
}  // namespace brisant
