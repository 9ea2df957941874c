// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/StreamResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace brisant {
namespace {

// Checks the resampler's buffer sizes and channel mapping with small exact numbers, and its rate
// conversion with a long sine. Audio enters through push or pushPlanar into inputFifo, process
// carries it over to outputFifo, and takeBlock hands it out in fixed blocks. The tests call these
// in that order and read the fill counts and buffers directly between the steps.
TEST(StreamResampler, CapacitiesFollowTheRates)
{
    struct Case {
        double inputRate, outputRate;
        std::size_t inputSize, block, inputCapacity, outputCapacity;
    };
    // The input capacity is twice the input size in each case. The third gives 2 * 20480 = 40960
    // frames in and, scaled by 48000 / 44100 plus one, 44583 out. In the fourth, 128 input frames
    // would need far less than the 1024 expected, which is two blocks of 512.
    const Case cases[] = {
        {48000, 44100, 512, 512, 1024, 1024},                                 // down: the input capacity
        {44100, 44100, 512, 512, 1024, 1025},                                 // same rate: ratio 1 counts as up
        {44100, 48000, 40 * 512, 512, 40960, static_cast<std::size_t>(std::floor(48000.0 / 44100.0 * 40960 + 1))},
        {48000, 44100, 64, 512, 128, 1024},                                   // two blocks at least
    };
    for (const auto& c : cases) {
        StreamResampler resampler(1, c.inputRate, c.inputSize, c.outputRate, c.block);
        EXPECT_EQ(resampler.inputCapacity, c.inputCapacity);
        EXPECT_EQ(resampler.outputCapacity, c.outputCapacity);
        EXPECT_EQ(resampler.passThrough, c.inputRate == c.outputRate);
    }
}

TEST(StreamResampler, PushMapsSourceChannelsAndStopsAtCapacity)
{
    const std::vector<float> stereo{1, 2, 3, 4, 5, 6};  // three frames
    const std::vector<float> mono{7, 8, 9};
    const std::vector<float> quad{1, 2, 3, 4, 5, 6, 7, 8};

    StreamResampler resampler(2, 44100, 4, 48000, 4);  // input capacity 8 frames
    // push returns the frames it accepted: 3, 3 and 2 fill the 8 exactly.
    EXPECT_EQ(resampler.push(stereo.data(), 3, 2, false), 3u);
    EXPECT_EQ(resampler.push(mono.data(), 3, 1, true), 3u);
    EXPECT_EQ(resampler.push(quad.data(), 2, 4, false), 2u);
    // A full buffer refuses the whole push, and the fill count and contents checked below stay as
    // they were.
    EXPECT_EQ(resampler.push(mono.data(), 3, 1, true), 0u);  // full
    EXPECT_EQ(resampler.inputFill, 8u);
    // Mono frames pushed with true appear in both channels (7, 7), while four-channel frames keep
    // their first two samples: 1, 2 and 5, 6, with 3, 4, 7 and 8 dropped.
    const std::vector<float> expected{1, 2, 3, 4, 5, 6, 7, 7, 8, 8, 9, 9, 1, 2, 5, 6};
    EXPECT_EQ(std::vector<float>(resampler.inputFifo.begin(), resampler.inputFifo.begin() + 16), expected);

    StreamResampler silentFill(2, 44100, 4, 48000, 4);
    EXPECT_EQ(silentFill.push(mono.data(), 1, 1, false), 1u);
    // With false, the channel that the mono source lacks is silent instead of a copy.
    EXPECT_EQ(silentFill.inputFifo[1], 0.0f);
    // A source without channels adds no frame, though there is room.
    EXPECT_EQ(silentFill.push(mono.data(), 1, 0, false), 0u);
}

TEST(StreamResampler, PushPlanarTakesPlaneZeroForMissingPlanes)
{
    // Planar layout: three samples of plane 0, then three of plane 1; frame 0 is therefore 1, 10.
    const std::vector<float> planes{1, 2, 3, 10, 20, 30};
    StreamResampler two(2, 44100, 2, 48000, 2);  // capacity 4
    EXPECT_EQ(two.pushPlanar(planes.data(), 3, 2), 3u);
    EXPECT_EQ(std::vector<float>(two.inputFifo.begin(), two.inputFifo.begin() + 6), (std::vector<float>{1, 10, 2, 20, 3, 30}));
    // Three of the 4 frames are taken, so only one more fits. With one plane given, its first
    // sample goes to both channels.
    EXPECT_EQ(two.pushPlanar(planes.data(), 3, 1), 1u);
    EXPECT_EQ(two.inputFifo[6], 1.0f);
    EXPECT_EQ(two.inputFifo[7], 1.0f);
}

TEST(StreamResampler, PassThroughMovesWhatFitsAndBlocksLeaveOnlyAboveOneBlock)
{
    StreamResampler resampler(1, 44100, 4, 44100, 4);  // input 8, output 8
    std::vector<float> ramp(8);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    resampler.push(ramp.data(), 4, 1, false);
    resampler.process();
    EXPECT_EQ(resampler.inputFill, 0u);
    EXPECT_EQ(resampler.outputFill, 4u);
    std::vector<float> block(4);
    EXPECT_FALSE(resampler.takeBlock(block.data()));  // exactly one block waits: not more than one
    resampler.push(ramp.data() + 4, 4, 1, false);
    resampler.process();
    ASSERT_TRUE(resampler.takeBlock(block.data()));
    EXPECT_EQ(block, (std::vector<float>{0, 1, 2, 3}));
    // Of 8 frames, the 4 taken are gone and the rest have moved to the front, so index 0 now holds
    // 4.
    EXPECT_EQ(resampler.outputFill, 4u);
    EXPECT_EQ(resampler.outputFifo[0], 4.0f);
    // The input is empty, so the delay is the 4 waiting output frames, about 91 microseconds.
    EXPECT_DOUBLE_EQ(resampler.latencySeconds(), 4.0 / 44100);
}

// 512-frame callbacks at 48000 Hz give 44100 Hz blocks of 512: 0.92 per callback on average, and
// the converted sine keeps its frequency and amplitude.
TEST(StreamResampler, ConvertsA48kSineInto44k1Blocks)
{
    StreamResampler resampler(2, 48000, 512, 44100, 512);  // two channels: the frames stay interleaved
    std::vector<float> input(512 * 2);
    std::vector<float> block(512 * 2);
    std::vector<float> left;
    std::size_t frame = 0;
    std::size_t blocks = 0;
    const int callbacks = 400;
    for (int callback = 0; callback < callbacks; ++callback) {
        // frame runs on across callbacks; restarting it would put a phase jump into the sine at
        // each one.
        for (std::size_t i = 0; i < 512; ++i, ++frame) {
            input[2 * i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0));
            // The right channel mirrors the left, so a slip of one sample in the interleaving
            // breaks the check on the blocks.
            input[2 * i + 1] = -input[2 * i];
        }
        ASSERT_EQ(resampler.push(input.data(), 512, 2, false), 512u);
        resampler.process();
        // The guard covers the takeBlock loop and ends with this callback, so the next push and
        // process run without the lock held.
        std::lock_guard guard(resampler.lock);
        while (resampler.takeBlock(block.data())) {
            ++blocks;
            for (std::size_t i = 0; i < 512; ++i) {
                left.push_back(block[2 * i]);
                ASSERT_FLOAT_EQ(block[2 * i + 1], -block[2 * i]);
            }
        }
    }
    // 400 callbacks make 188160 output frames, or 367.5 blocks; 367 whole ones give 0.9175 against
    // 0.91875. The tolerance is worth 4 blocks, which leaves room for what is still buffered.
    EXPECT_NEAR(static_cast<double>(blocks) / callbacks, 44100.0 / 48000.0, 0.01);

    // Leaves out the first 93 ms, so the converter's start does not count. It must stay above 0,
    // because the loop reads left[i - 1].
    const std::size_t settled = 4096;
    float peak = 0;
    std::size_t crossings = 0;
    for (std::size_t i = settled; i < left.size(); ++i) {
        peak = std::max(peak, std::fabs(left[i]));
        // Zero counts as positive, so a sample of exactly 0 between two signs is one crossing, not
        // two.
        crossings += (left[i - 1] < 0) != (left[i] < 0);
    }
    const double seconds = static_cast<double>(left.size() - settled) / 44100.0;
    // A period has two crossings, hence the halving; about 4.17 s at 1000 Hz gives some 8340 of
    // them.
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 2.0);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

}  // namespace
}  // namespace brisant
