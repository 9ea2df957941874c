// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/LiveJitterBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisant {
namespace {

std::vector<float> drain(LiveJitterBuffer& buffer, std::size_t frames)
{
    std::vector<float> out;
    while (frames > 0) {
        std::size_t span = 0;
        const float* at = buffer.readable(span);
        span = std::min(span, frames);
        if (span == 0)
            break;
        out.insert(out.end(), at, at + span * buffer.channels);
        buffer.consume(span);
        frames -= span;
    }
    return out;
}

TEST(LiveJitterBuffer, MapsChannelsAndKeepsOrderAcrossTheWrap)
{
    LiveJitterBuffer buffer(2, 5, 44100);
    const std::vector<float> stereo{1, 2, 3, 4, 5, 6};
    const std::vector<float> mono{7, 8};
    const std::vector<float> planar{9, 10, 19, 20};   // two frames, planes of 2
    const std::vector<float> quad{1, 2, 3, 4};         // one frame, four channels

    EXPECT_EQ(buffer.push(stereo.data(), 3, 2, true), 3u);
    EXPECT_EQ(drain(buffer, 2), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(buffer.push(mono.data(), 2, 1, true), 2u);       // slots 3, 4
    EXPECT_EQ(buffer.push(planar.data(), 2, 2, false), 2u);    // slots 0, 1: wrapped
    EXPECT_EQ(buffer.available(), 5u);
    EXPECT_EQ(buffer.push(quad.data(), 1, 4, true), 0u);       // full
    EXPECT_EQ(drain(buffer, 5), (std::vector<float>{5, 6, 7, 7, 8, 8, 9, 19, 10, 20}));
    EXPECT_EQ(buffer.push(quad.data(), 1, 4, true), 1u);
    EXPECT_EQ(drain(buffer, 5), (std::vector<float>{1, 2}));
    EXPECT_EQ(buffer.available(), 0u);
}

TEST(LiveJitterBuffer, CutsABurstAtWhatFitsAndCountsTheRestOnce)
{
    LiveJitterBuffer buffer(1, 1000, 44100);
    const std::vector<float> burst(1500, 0.5f);
    EXPECT_EQ(buffer.push(burst.data(), 1500, 1, true), 1000u);
    EXPECT_EQ(buffer.push(burst.data(), 10, 1, true), 0u);
    EXPECT_EQ(buffer.takeOverflowFrames(), 510u);
    EXPECT_EQ(buffer.takeOverflowFrames(), 0u);
    EXPECT_EQ(buffer.push(nullptr, 10, 1, true), 0u);
    EXPECT_EQ(buffer.push(burst.data(), 10, 0, true), 0u);
    EXPECT_EQ(buffer.takeOverflowFrames(), 0u);  // refused input is not an overflow
}

TEST(LiveJitterBuffer, TargetFollowsTheLargestPacketAndThePeriod)
{
    struct Case {
        std::size_t capacity, packet, period, target;
    };
    const Case cases[] = {
        {40960, 882, 512, 882 + 882 + 512},      // 20 ms packets: two ticks and a period
        {40960, 441, 64, 882 + 882 + 64},        // smaller packets still wait for a tick's worth
        {40960, 8820, 512, 8820 + 882 + 512},    // 200 ms bursts
        {8000, 8820, 512, 6000},                 // never more than three quarters of the buffer
    };
    for (const auto& c : cases) {
        LiveJitterBuffer buffer(1, c.capacity, 44100);
        const std::vector<float> packet(c.packet, 0.25f);
        buffer.push(packet.data(), c.packet, 1, true);
        EXPECT_EQ(buffer.target(c.period), c.target) << c.packet << " " << c.period;
    }
}

TEST(LiveJitterBuffer, PlaysOnlyFromTheTargetAndPrefillsAgainAfterRunningDry)
{
    LiveJitterBuffer buffer(1, 40960, 44100);
    const std::vector<float> packet(882, 0.25f);
    buffer.push(packet.data(), 882, 1, true);
    buffer.push(packet.data(), 882, 1, true);
    EXPECT_FALSE(buffer.tryStart(buffer.available(), 512));     // 1764 < 2276
    buffer.push(packet.data(), 882, 1, true);
    EXPECT_TRUE(buffer.tryStart(buffer.available(), 512));
    buffer.markUnderrun();
    EXPECT_FALSE(buffer.playing());
    EXPECT_EQ(buffer.underruns(), 1u);

    // Back after more than a second of silence: the stream had ended, the margin stays.
    for (int callback = 0; callback < 90; ++callback)
        EXPECT_FALSE(buffer.tryStart(0, 512));
    EXPECT_TRUE(buffer.tryStart(2276, 512));
    EXPECT_EQ(buffer.extraTicks(), 0u);

    // Back within a second: it was late, so each such restart waits for a tick more, up to the limit.
    for (std::size_t late = 1; late <= LiveJitterBuffer::kMaxExtraTicks + 1; ++late) {
        buffer.markUnderrun();
        const std::size_t extra = std::min(late, LiveJitterBuffer::kMaxExtraTicks);
        EXPECT_FALSE(buffer.tryStart(882 + extra * 882 + 511, 512)) << late;
        EXPECT_TRUE(buffer.tryStart(882 + (1 + extra) * 882 + 512, 512)) << late;
        EXPECT_EQ(buffer.extraTicks(), extra);
    }

    buffer.clear();
    EXPECT_EQ(buffer.available(), 0u);
    EXPECT_FALSE(buffer.playing());
    EXPECT_EQ(buffer.extraTicks(), 0u);
    EXPECT_FALSE(buffer.tryStart(0, 512));
    EXPECT_EQ(buffer.target(512), 882u + 882u + 512u);  // the largest packet is forgotten too
}

}  // namespace
}  // namespace brisant
