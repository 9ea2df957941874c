// SPDX-License-Identifier: GPL-3.0-or-later
// The stream watch against a clock of its own: callbacks told as the audio thread would, looks
// at the times the loop's timer would take them.
#include "audio/StreamWatch.h"

#include <gtest/gtest.h>

namespace brisant {
namespace {

using Verdict = StreamWatch::Verdict;

constexpr double kRate = 48000;
constexpr unsigned long kFrames = 480;  // 10 ms

// Lets the stream run for ms, a callback every 10 ms with the given flags, the loop looking every
// 250 ms; returns the first verdict that is not fine (fine when there is none).
Verdict run(StreamWatch& watch, std::uint64_t& now, std::uint64_t ms, std::uint32_t flags)
{
    for (std::uint64_t t = 0; t < ms; t += 10) {
        watch.callbackRan(kFrames, flags);
        now += 10;
        if (now % StreamWatch::kIntervalMs == 0)
            if (const Verdict verdict = watch.look(now, true, kRate, true); verdict != Verdict::fine)
                return verdict;
    }
    return Verdict::fine;
}

TEST(StreamWatchTest, AnInputThatUnderflowsForASecondIsStarved)
{
    struct Case {
        const char* name;
        std::uint32_t before;  // flags of the first 600 ms
        std::uint32_t after;   // and of the 1200 ms after them
        Verdict verdict;
    };
    const Case cases[] = {
        {"clean", 0, 0, Verdict::fine},
        {"underflowing throughout", kInputUnderflow, kInputUnderflow, Verdict::starved},
        {"underflowing from the middle", 0, kInputUnderflow, Verdict::starved},
        // Overflows and output underflows are the ordinary xruns of a loaded machine.
        {"other xruns", kInputOverflow | kOutputUnderflow, kInputOverflow | kOutputUnderflow, Verdict::fine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWatch watch;
        std::uint64_t now = 1000;
        watch.streamStarted(now);
        Verdict verdict = run(watch, now, 600, c.before);
        if (verdict == Verdict::fine)
            verdict = run(watch, now, 1200, c.after);
        EXPECT_EQ(verdict, c.verdict);
    }
}

// Underflows that clear up now and then, as under load, never add up to a starved input.
TEST(StreamWatchTest, UnderflowsBrokenByAGoodCallbackStartAfresh)
{
    StreamWatch watch;
    std::uint64_t now = 1000;
    watch.streamStarted(now);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(run(watch, now, 800, kInputUnderflow), Verdict::fine) << "round " << i;
        ASSERT_EQ(run(watch, now, 10, 0), Verdict::fine);
    }
}

// A new stream does not inherit the underflows of the one it replaces.
TEST(StreamWatchTest, AStartForgetsTheUnderflowsBeforeIt)
{
    StreamWatch watch;
    std::uint64_t now = 1000;
    watch.streamStarted(now);
    ASSERT_EQ(run(watch, now, 900, kInputUnderflow), Verdict::fine);
    watch.streamStarted(now);
    EXPECT_EQ(run(watch, now, 900, kInputUnderflow), Verdict::fine);
    EXPECT_EQ(run(watch, now, 300, kInputUnderflow), Verdict::starved);
}

TEST(StreamWatchTest, CallbacksThatStopMakeTheStreamSilent)
{
    StreamWatch watch;
    std::uint64_t now = 1000;
    watch.streamStarted(now);
    // The first callback may take up to five seconds.
    EXPECT_EQ(watch.look(now + 4750, true, kRate, true), Verdict::fine);
    EXPECT_EQ(watch.look(now + 5000, true, kRate, true), Verdict::silent);
    now += 5000;
    ASSERT_EQ(run(watch, now, 500, 0), Verdict::fine);
    // After that, a gap of more than 1.2 s.
    EXPECT_EQ(watch.look(now + 1000, true, kRate, true), Verdict::fine);
    EXPECT_EQ(watch.look(now + 1250, true, kRate, true), Verdict::silent);
    EXPECT_EQ(watch.silentForMs(now + 1250), 1250u);
}

TEST(StreamWatchTest, WithoutAStreamARetryComesEveryFewSecondsWhenPortAudioIsFree)
{
    StreamWatch watch;
    watch.retryLater(1000);
    EXPECT_EQ(watch.look(3750, false, kRate, true), Verdict::fine);
    EXPECT_EQ(watch.look(4000, false, kRate, false), Verdict::fine);  // PortAudio still busy
    EXPECT_EQ(watch.look(4000, false, kRate, true), Verdict::retry);
}

}  // namespace
}  // namespace brisant
