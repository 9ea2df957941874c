// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/CaptureRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace brisant {
namespace {

// Checks that the capture ring hands back the frames pushed into it in order, first from one
// thread, then with a producer and a consumer running at once. The tests push rising values, so a
// lost, repeated or misplaced frame shows up as a wrong number. What push and pop return matters
// as much as the data, since both may handle fewer frames than asked.
std::vector<float> ramp(std::size_t frames, float start = 0.0f)
{
    std::vector<float> values(frames);
    std::iota(values.begin(), values.end(), start);
    return values;
}

TEST(CaptureRing, KeepsFourFramesFreeAndDropsTheSurplus)
{
    CaptureRing ring(44100);
    const auto block = ramp(44000);
    ASSERT_EQ(ring.push(block.data(), 1, block.size()), 44000);
    const auto next = ramp(1024, 44000.0f);
    // 44100 - 4 - 44000 leaves room for 96 of the 1024 frames; the rest are dropped.
    EXPECT_EQ(ring.push(next.data(), 1, next.size()), 96);
    EXPECT_EQ(ring.framesReady(), 44096u);
    EXPECT_EQ(ring.push(next.data(), 1, 1), 0);

    std::vector<float> out(44100);
    ASSERT_EQ(ring.pop(out.data(), out.size()), 44096u);
    // The second ramp starts at 44000, so one unbroken count across both pushes proves the newest
    // frames were dropped, not the oldest.
    for (std::size_t i = 0; i < 44096; ++i)
        ASSERT_EQ(out[i], static_cast<float>(i)) << "frame " << i;
    EXPECT_EQ(ring.framesReady(), 0u);
}

TEST(CaptureRing, WrapsAroundTheEndOfTheStorage)
{
    CaptureRing ring(16);
    std::vector<float> out(16);
    const auto first = ramp(10);
    ASSERT_EQ(ring.push(first.data(), 1, 10), 10);
    ASSERT_EQ(ring.pop(out.data(), 10), 10u);

    const auto second = ramp(12, 100.0f);  // 6 frames to the end of the storage, 6 from its start
    // 12 is also the most a ring of 16 takes, with four kept free.
    ASSERT_EQ(ring.push(second.data(), 1, 12), 12);
    ASSERT_EQ(ring.pop(out.data(), 5), 5u);
    // Asks for more than is left: the 7 remaining frames come back, read across the end of the
    // storage.
    ASSERT_EQ(ring.pop(out.data() + 5, 16), 7u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 12), second);
}

TEST(CaptureRing, TakesChannelZeroOfInterleavedBlocks)
{
    CaptureRing ring(64);
    const std::vector<float> stereo{1, -1, 2, -2, 3, -3};
    ASSERT_EQ(ring.push(stereo.data(), 2, 3), 3);
    // With zero channels there is no channel 0 to read, so nothing is taken.
    EXPECT_EQ(ring.push(stereo.data(), 0, 3), 0);
    std::vector<float> out(8);
    ASSERT_EQ(ring.pop(out.data(), out.size()), 3u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{1, 2, 3}));
}

// A producer and a consumer thread: every frame arrives once and in order (the producer retries
// what the ring did not take, so nothing is dropped on purpose).
TEST(CaptureRing, ProducerAndConsumerThreadsSeeEveryFrameOnce)
{
    CaptureRing ring(1000);
    constexpr std::size_t kTotal = 2'000'000;
    std::thread producer([&] {
        std::vector<float> block(97);
        std::size_t sent = 0;
        while (sent < kTotal) {
            const std::size_t n = std::min(block.size(), kTotal - sent);
            // The values stay below 2^24, where a float holds every integer exactly, so the
            // consumer can compare for equality.
            for (std::size_t i = 0; i < n; ++i)
                block[i] = static_cast<float>((sent + i) % 1'000'000);
            // Advances only by what was taken; the next round rebuilds the block from the first
            // refused frame.
            sent += static_cast<std::size_t>(ring.push(block.data(), 1, n));
        }
    });
    std::vector<float> out(300);
    std::size_t received = 0;
    while (received < kTotal) {
        const auto n = ring.pop(out.data(), out.size());
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], static_cast<float>((received + i) % 1'000'000)) << "frame " << received + i;
        received += n;
    }
    producer.join();
    EXPECT_EQ(ring.framesReady(), 0u);
}

}  // namespace
}  // namespace brisant
