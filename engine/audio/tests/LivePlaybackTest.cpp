// SPDX-License-Identifier: GPL-3.0-or-later
// Live playback simulated against two clocks: a client that sends packets by its own clock (with
// drift and arrival jitter) and a device that calls back by its own.
#include "audio/LivePlayback.h"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace brisant {
namespace {

// Nominal rate of the pushed audio, from which the packet sizes below follow: 882 frames are 20 ms
// and 8820 are 200 ms.
constexpr double kClientRate = 44100.0;

// One simulated run, with all times in seconds of the device's clock. The 1e9 defaults lie far
// beyond the length of a run, so silence and stall stay off unless a test sets both of their ends.
struct Stream {
    double deviceRate = 44100;
    std::size_t period = 512;
    std::size_t packet = 882;
    double drift = 0;          // the client's clock runs at 1 + drift of the device's
    double jitter = 0;         // seconds a packet may arrive late, uniformly
    double seconds = 10;
    double silentFrom = 1e9;   // the client stops sending at this time...
    double resumeAt = 1e9;     // ...and starts again here
    double stallFrom = 1e9;    // packets due from here on are held back by the client...
    double stallUntil = 1e9;   // ...and sent here, all at once
    std::size_t channels = 1;
    // By default a sample's value is its own index, wrapping at 2^23. A float holds such integers
    // exactly, so a dropped, repeated or shifted frame shows up as a wrong value.
    std::function<float(std::uint64_t)> signal = [](std::uint64_t i) { return static_cast<float>(i % 8388608); };
    // Off for the long runs: 600 s at 48000 Hz would keep 28.8 million floats that those tests
    // don't look at.
    bool keepOutput = false;
};

// The counters and the correction are read from the LivePlayback once, at the end of the run. The
// vectors grow callback by callback, so an index into rendered times the period is an index into
// output.
struct Outcome {
    std::vector<float> output;           // channel 0 of every callback, when kept
    std::vector<std::size_t> rendered;   // live frames per callback
    std::vector<double> windowMeans;     // mean fill per second of playing
    std::uint64_t underruns = 0;
    double correction = 0;
    bool converting = false;
    std::uint64_t sent = 0;
    std::size_t firstTarget = 0;         // the prefill target of the first playing run
};

// Runs both clocks in virtual time on one thread. Each turn of the loop handles whichever comes
// first, the next packet or the next device callback, so a run needs no sleeping. The caller owns
// the LivePlayback and can still query it afterwards.
Outcome simulate(const Stream& s, LivePlayback& live)
{
    Outcome run;
    // The fixed seed gives the same lateness sequence each time, so a failing case can be
    // repeated.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> late(0.0, s.jitter);
    // A fast client clock shortens the interval: at +300 ppm a packet of 882 frames comes every
    // 19.994 ms instead of every 20 ms.
    const double packetSeconds = static_cast<double>(s.packet) / (kClientRate * (1.0 + s.drift));
    const double periodSeconds = static_cast<double>(s.period) / s.deviceRate;
    std::vector<float> packet(s.packet * s.channels);
    std::vector<float> out(s.period * s.channels);
    std::uint64_t packets = 0, callbacks = 0;
    double arrival = 0, windowSum = 0;
    std::size_t windowFrames = 0;
    // When the next packet reaches the buffer. Packets due during a stall all move to its end, and
    // jitter is added on top. Taking the maximum with the previous arrival keeps packets in order,
    // so a late one holds back its successors instead of being overtaken.
    auto nextArrival = [&] {
        const double due = static_cast<double>(packets) * packetSeconds;
        const double at = due >= s.stallFrom && due < s.stallUntil ? s.stallUntil : due;
        return std::max(arrival, at + (s.jitter > 0 ? late(random) : 0.0));
    };
    arrival = nextArrival();
    while (true) {
        const double callbackAt = static_cast<double>(callbacks) * periodSeconds;
        if (callbackAt >= s.seconds)
            break;
        // On a tie the packet goes first, so a callback sees everything that has arrived by its
        // own time. The loop then starts over without advancing the callback, which lets a whole
        // burst in before the device reads.
        if (arrival <= callbackAt) {
            const double due = static_cast<double>(packets) * packetSeconds;
            const bool silent = due >= s.silentFrom && due < s.resumeAt;
            if (!silent) {
                // Channel 0 carries the signal and the others its negation. The signal position is
                // counted in frames sent, not in time, so after a silence it continues where it
                // stopped.
                for (std::size_t f = 0; f < s.packet; ++f)
                    for (std::size_t c = 0; c < s.channels; ++c)
                        packet[f * s.channels + c] = s.signal(run.sent + f) * (c == 0 ? 1.0f : -1.0f);
                live.push(packet.data(), s.packet, s.channels, true);
                run.sent += s.packet;
            }
            // Counted for silent packets too, because the client's clock runs on while it sends
            // nothing.
            ++packets;
            arrival = nextArrival();
            continue;
        }
        // Cleared before each callback because render adds to what the buffer already holds.
        std::fill(out.begin(), out.end(), 0.0f);
        const std::size_t n = live.render(out.data(), s.period);
        run.rendered.push_back(n);
        // Taken at the first callback that plays, since a later restart may wait for a higher
        // target.
        if (n > 0 && run.firstTarget == 0)
            run.firstTarget = live.startTarget();
        if (s.keepOutput)
            for (std::size_t f = 0; f < s.period; ++f)
                run.output.push_back(out[f * s.channels]);
        // Only full callbacks enter the mean, so prefill and dry spells don't pull it down. A
        // window closes at the first callback that reaches the device rate: with 512 frames at
        // 44100 Hz that is 87 callbacks, or 44544 frames.
        if (n == s.period) {
            windowSum += static_cast<double>(live.fill()) * static_cast<double>(s.period);
            windowFrames += s.period;
            if (windowFrames >= static_cast<std::size_t>(s.deviceRate)) {
                run.windowMeans.push_back(windowSum / static_cast<double>(windowFrames));
                windowSum = 0;
                windowFrames = 0;
            }
        }
        ++callbacks;
    }
    run.underruns = live.underruns();
    run.correction = live.correction();
    run.converting = live.converting();
    return run;
}

// Index of the first callback that played live audio, in output frames.
std::size_t firstPlayed(const Outcome& run, std::size_t period)
{
    // If nothing was played this gives the length of the whole output, which leaves callers no
    // played frames to compare.
    const auto at = std::find_if(run.rendered.begin(), run.rendered.end(), [](std::size_t n) { return n > 0; });
    return static_cast<std::size_t>(at - run.rendered.begin()) * period;
}

// With equal rates and no drift the converter must stay out of the way, so each played sample has
// to equal the sent one bit for bit.
TEST(LivePlayback, EqualRatesPassThroughBitExactAfterPrefillEvenWithJitterAndBursts)
{
    struct Case {
        const char* name;
        std::size_t packet, period;
        double jitter;
    };
    const Case cases[] = {
        {"20 ms packets", 882, 512, 0.0},
        {"20 ms packets, late by up to 15 ms", 882, 512, 0.015},
        {"200 ms bursts", 8820, 512, 0.005},
        {"small period", 882, 64, 0.010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.packet = c.packet;
        s.period = c.period;
        s.jitter = c.jitter;
        s.seconds = 60;
        s.channels = 2;
        s.keepOutput = true;
        // A period below 128 counts as 128 here: 512 gives 40960 and 64 gives 10240, both well
        // above the prefill targets of these cases.
        LivePlayback live(2, kClientRate, 44100, 80 * std::max<std::size_t>(c.period, 128), c.period);
        const Outcome run = simulate(s, live);
        EXPECT_EQ(run.underruns, 0u);
        EXPECT_FALSE(run.converting);
        EXPECT_EQ(run.correction, 0.0);
        const std::size_t first = firstPlayed(run, c.period);
        // Largest packet, one 20 ms tick and one period: 882 + 882 + 512 = 2276, or 10214 for the
        // 200 ms bursts.
        EXPECT_EQ(live.startTarget(), c.packet + 882 + c.period);
        const std::size_t played = run.output.size() - first;
        // Guards against a run that hardly played and would pass with nothing compared. Sixty
        // seconds are 2646000 frames, below 2^23, so no index value occurs twice.
        ASSERT_GT(played, 40 * 44100u);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < played; ++i)
            mismatches += run.output[first + i] != s.signal(i);
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(LivePlayback, PrefillWaitsForTheTargetAndMixesIntoEveryChannel)
{
    LivePlayback live(2, kClientRate, 44100, 40960, 512);
    std::vector<float> packet(882 * 2);
    for (std::size_t i = 0; i < 882; ++i) {
        packet[2 * i] = 0.25f;
        packet[2 * i + 1] = -0.25f;
    }
    // Starts at 1.0 instead of silence to tell mixing from overwriting: 1 + 0.25 and 1 - 0.25 are
    // expected below, and a callback that is still prefilling must leave the ones untouched.
    std::vector<float> out(512 * 2, 1.0f);
    live.push(packet.data(), 882, 2, true);
    live.push(packet.data(), 882, 2, true);
    EXPECT_EQ(live.render(out.data(), 512), 0u);
    EXPECT_TRUE(live.prefilling());
    EXPECT_EQ(live.fill(), 1764u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 1.0f; }));

    live.push(packet.data(), 882, 2, true);  // 2646 >= 882 + 882 + 512
    EXPECT_EQ(live.render(out.data(), 512), 512u);
    EXPECT_FALSE(live.prefilling());
    EXPECT_EQ(live.startTarget(), 2276u);
    EXPECT_EQ(live.fill(), 2646u - 512u);
    for (std::size_t i = 0; i < 512; ++i) {
        EXPECT_EQ(out[2 * i], 1.25f);
        EXPECT_EQ(out[2 * i + 1], 0.75f);
    }

    // After a flush there is nothing to wait with, so an empty buffer renders no frames and
    // doesn't report prefilling.
    live.flush();
    EXPECT_EQ(live.fill(), 0u);
    std::fill(out.begin(), out.end(), 0.0f);
    EXPECT_EQ(live.render(out.data(), 512), 0u);
    EXPECT_FALSE(live.prefilling());
}

TEST(LivePlayback, RunningDryPlaysWhatIsThereThenSilenceAndResumesAfterPrefill)
{
    struct Case {
        const char* name;
        double deviceRate;
    };
    for (const Case c : {Case{"pass-through", 44100.0}, Case{"converting", 48000.0}}) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.deviceRate = c.deviceRate;
        s.seconds = 6;
        s.silentFrom = 2.0;
        s.resumeAt = 3.0;
        s.keepOutput = true;
        // Never zero, so silence is unmistakable.
        s.signal = [](std::uint64_t i) { return 0.5f + 0.25f * static_cast<float>(std::sin(0.01 * static_cast<double>(i))); };
        LivePlayback live(1, kClientRate, c.deviceRate, 40960, 512);
        const Outcome run = simulate(s, live);
        EXPECT_EQ(run.underruns, 1u);

        // One callback plays partly, the next ones are silent until prefill is done again.
        std::size_t partial = firstPlayed(run, 512) / 512;
        // Skips the full callbacks of the first playing run and stops at the first short one,
        // where the buffer ran dry.
        while (partial < run.rendered.size() && run.rendered[partial] == 512)
            ++partial;
        ASSERT_LT(partial, run.rendered.size());
        // The short callback still played some frames, so the silence begins inside it, right
        // after them.
        const std::size_t dryFrom = partial * 512 + run.rendered[partial];
        std::size_t resumed = partial + 1;
        while (resumed < run.rendered.size() && run.rendered[resumed] == 0)
            ++resumed;
        ASSERT_LT(resumed, run.rendered.size());
        for (std::size_t i = dryFrom; i < resumed * 512; ++i)
            ASSERT_EQ(run.output[i], 0.0f) << i;
        // The client sends again from 3.0 s on, and the prefill has to complete before anything is
        // heard.
        EXPECT_GT(resumed * 512.0 / c.deviceRate, 3.0);
        for (std::size_t i = resumed; i < run.rendered.size(); ++i)
            EXPECT_EQ(run.rendered[i], 512u) << i;
        // Only pass-through keeps the samples unchanged. At 48000 Hz they are interpolated and
        // can't be matched one to one.
        if (c.deviceRate == 44100.0) {
            // Everything sent was played exactly once, in order: nothing stale, nothing repeated.
            std::vector<float> played;
            for (float v : run.output)
                if (v != 0.0f)
                    played.push_back(v);
            // What was sent but not played must still be in the buffer, so no frame was lost at
            // the gap.
            ASSERT_EQ(played.size(), run.sent - live.fill());
            for (std::size_t i = 0; i < played.size(); ++i)
                ASSERT_EQ(played[i], s.signal(i)) << i;
        }
    }
}

// Offline reference: the whole signal converted in one go with the same converter.
std::vector<float> convertOffline(const std::vector<float>& input, double ratio)
{
    // The 16 extra frames leave room for rounding; the vector is cut to the count really produced
    // afterwards.
    std::vector<float> output(static_cast<std::size_t>(static_cast<double>(input.size()) * ratio) + 16);
    SRC_DATA data{};
    data.data_in = input.data();
    data.input_frames = static_cast<long>(input.size());
    data.data_out = output.data();
    data.output_frames = static_cast<long>(output.size());
    data.src_ratio = ratio;
    data.end_of_input = 1;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 1), 0);
    output.resize(static_cast<std::size_t>(data.output_frames_gen));
    return output;
}

TEST(LivePlayback, ConvertsTo48000WithinMinus80DecibelsOfAnOfflineConversion)
{
    Stream s;
    s.deviceRate = 48000;
    s.seconds = 20;
    s.jitter = 0.010;
    s.keepOutput = true;
    s.signal = [](std::uint64_t i) {
        const double t = static_cast<double>(i) / kClientRate;
        return static_cast<float>(0.4 * std::sin(2 * M_PI * 997 * t) + 0.3 * std::sin(2 * M_PI * 5003 * t));
    };
    LivePlayback live(1, kClientRate, 48000, 40960, 512);
    const Outcome run = simulate(s, live);
    EXPECT_EQ(run.underruns, 0u);
    // A correction would change the ratio and let the output slide away from the reference, which
    // uses exactly 48000 / 44100.
    EXPECT_EQ(run.correction, 0.0);

    std::vector<float> sent(run.sent);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = s.signal(i);
    const std::vector<float> reference = convertOffline(sent, 48000.0 / 44100.0);
    // The first played frame is compared with reference frame 0, so the live converter may add no
    // delay of its own. A shift of a single frame would already give an error of about -8 dB with
    // these two tones.
    const std::size_t first = firstPlayed(run, 512);
    const std::size_t compared = 15 * 48000;
    ASSERT_GT(run.output.size(), first + compared);
    double error = 0, power = 0;
    for (std::size_t i = 1000; i < compared; ++i) {
        const double d = run.output[first + i] - reference[i];
        error += d * d;
        power += static_cast<double>(reference[i]) * reference[i];
    }
    const double dB = 10 * std::log10(error / power);
    std::printf("48000 Hz live playback against offline best-quality conversion: %.1f dB\n", dB);
    EXPECT_LT(dB, -80.0);
}

// Left alone, 300 ppm over 600 s would move the fill by about 7900 frames. The test demands that
// it stays within 512 and that the correction settles at the drift.
TEST(LivePlayback, HoldsTheFillAgainstClockDriftWithoutRunningDry)
{
    struct Case {
        double deviceRate, drift;
        std::size_t period;
    };
    const Case cases[] = {
        {44100, +300e-6, 512},
        {44100, -300e-6, 512},
        {48000, +300e-6, 512},
        {48000, -300e-6, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deviceRate << " Hz, drift " << c.drift * 1e6 << " ppm, period " << c.period);
        Stream s;
        s.deviceRate = c.deviceRate;
        s.drift = c.drift;
        s.period = c.period;
        s.jitter = 0.005;
        s.seconds = 600;
        LivePlayback live(1, kClientRate, c.deviceRate, 80 * std::max<std::size_t>(c.period, 128), c.period);
        const Outcome run = simulate(s, live);
        EXPECT_EQ(run.underruns, 0u);
        // True at 44100 Hz as well: equal nominal rates start in pass-through, but drift can only
        // be absorbed by converting.
        EXPECT_TRUE(run.converting);
        // Consuming 1 / (1 + correction) client frames per device frame matches the client's 1 + drift.
        EXPECT_NEAR(run.correction, -c.drift / (1 + c.drift), 20e-6);
        ASSERT_GT(run.windowMeans.size(), 500u);
        // The level held: the median of the first five one-second means.
        std::vector<double> first(run.windowMeans.begin(), run.windowMeans.begin() + 5);
        // The median, so that one unusual second at the start doesn't set the level the rest is
        // measured against.
        std::nth_element(first.begin(), first.begin() + 2, first.end());
        const double anchor = first[2];
        double worst = 0;
        for (double mean : run.windowMeans)
            worst = std::max(worst, std::fabs(mean - anchor));
        std::printf("drift %+.0f ppm at %.0f Hz, period %zu: final correction %+.1f ppm, fill deviation at most %.0f frames\n",
                    c.drift * 1e6, c.deviceRate, c.period, run.correction * 1e6, worst);
        EXPECT_LT(worst, static_cast<double>(std::max<std::size_t>(c.period, 512)));
    }
}

TEST(LivePlayback, AStreamBackLateDrainsItsBurstToTheLevelHeldBefore)
{
    // The client stalls, then sends everything that came due at once. Playing that burst at its
    // own level would add the stall to the latency for good, and every further stall more, up to
    // the buffer's capacity.
    struct Case {
        double deviceRate, drift;
        std::size_t period;
        double stall;
    };
    const Case cases[] = {
        {44100, +300e-6, 512, 1.0},
        {48000, -300e-6, 64, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deviceRate << " Hz, stall " << c.stall << " s");
        Stream s;
        s.deviceRate = c.deviceRate;
        s.drift = c.drift;
        s.period = c.period;
        s.jitter = 0.005;
        s.seconds = 420;
        s.stallFrom = 60;
        s.stallUntil = 60 + c.stall;
        LivePlayback live(1, kClientRate, c.deviceRate, 80 * std::max<std::size_t>(c.period, 128), c.period);
        // The stall begins at 60 s, when the fill has a level to return to, and leaves about six
        // minutes for the burst to drain.
        const Outcome run = simulate(s, live);
        EXPECT_EQ(run.underruns, 1u);
        // Draining needs a different consumption than holding the level, so a correction equal to
        // the drift also shows that the draining is over.
        EXPECT_NEAR(run.correction, -c.drift / (1 + c.drift), 20e-6);
        std::vector<double> first(run.windowMeans.begin(), run.windowMeans.begin() + 5);
        std::nth_element(first.begin(), first.begin() + 2, first.end());
        // Back late within a second, the stream prefills a tick more from then on.
        const double home = first[2] + static_cast<double>(live.startTarget() - run.firstTarget);
        ASSERT_GT(run.windowMeans.size(), 400u);
        const double peak = *std::max_element(run.windowMeans.begin(), run.windowMeans.end());
        double worst = 0;
        for (auto mean = run.windowMeans.end() - 60; mean != run.windowMeans.end(); ++mean)
            worst = std::max(worst, std::fabs(*mean - home));
        std::printf("stall of %.1f s: fill peaked %.0f frames above the level held, %.0f at most in the last minute\n",
                    c.stall, peak - home, worst);
        // Shows that the burst really raised the fill, without which the last check would prove
        // little. Half the stall is asked for, 22050 frames for 1 s, as a mean over a second
        // flattens a peak that is already draining.
        EXPECT_GT(peak - home, 0.5 * c.stall * kClientRate);
        EXPECT_LT(worst, static_cast<double>(std::max<std::size_t>(c.period, 512)));
    }
}

// Drift forces a stream that began in pass-through to change to the converter while playing. The
// change must neither repeat nor skip audio.
TEST(LivePlayback, TakingOverFromPassThroughIsSeamless)
{
    Stream s;
    s.drift = 300e-6;
    s.seconds = 60;
    s.keepOutput = true;
    s.signal = [](std::uint64_t i) { return static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kClientRate)); };
    LivePlayback live(1, kClientRate, 44100, 40960, 512);
    const Outcome run = simulate(s, live);
    // Without the handover there would be no seam to test, so the run ends here if it didn't
    // happen.
    ASSERT_TRUE(run.converting);
    EXPECT_EQ(run.underruns, 0u);
    // A 440 Hz sine of amplitude 0.5 moves at most 0.0314 per sample; a splice would jump.
    const std::size_t first = firstPlayed(run, 512);
    float largestStep = 0;
    // Starts one frame after the first played one, so the step from silence into the signal isn't
    // measured.
    for (std::size_t i = first + 1; i < run.output.size(); ++i)
        largestStep = std::max(largestStep, std::fabs(run.output[i] - run.output[i - 1]));
    EXPECT_LT(largestStep, 0.0320f);
}

}  // namespace
}  // namespace brisant
