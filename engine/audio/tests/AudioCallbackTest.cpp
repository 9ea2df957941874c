// SPDX-License-Identifier: GPL-3.0-or-later
// The real-time callback and chunk transport, driven directly with synthetic buffers.
#include "audio/AudioService.h"
#include "audio/tests/AudioTestSupport.h"

#include "core/TraceRing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace brisant {
namespace {

using testing::LogCapture;

// Calls AudioService::streamCallback by hand with buffers held in the fixture, so each test
// decides the input samples, the block size and the moment of every callback. A test usually calls
// prepare to set up stream state, uploads a chunk or fills the input, issues transport commands,
// then calls run one or more times. prepare must precede run, because it sizes both buffers and
// sets the frame count that run passes on. Results are read back from the output buffer, the
// player, the meters, the newest trace record and the captured log lines.
class AudioCallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be set before the service is built: it keeps the JACK client library from
        // starting a server on the test machine.
        setenv("JACK_NO_START_SERVER", "1", 1);
        testing::freshConfig(nlohmann::json::object());
        audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
        // Tests that skip prepare rely on this rate: a 44100 Hz chunk then already matches the
        // profile and is put in place without a conversion.
        audio->profile.sampleRate = 44100;
    }

    // The stream state openStream would leave, without a device behind it.
    void prepare(int inputChannels, int outputChannels, int channelIndex, double rate, int frames)
    {
        audio->stream.inputChannels = inputChannels;
        audio->stream.outputChannels = outputChannels;
        audio->stream.inputChannelIndex = channelIndex;
        audio->stream.sampleRate = rate;
        // Uploads are compared with the profile's rate, not the stream's, so both must agree.
        // uploadRamp reads this value too, which is why its chunks need no conversion.
        audio->profile.sampleRate = static_cast<std::int32_t>(rate);
        audio->stream.captureBlock.resize(1, frames);
        // Captured audio goes from the device rate to a fixed 44100 Hz in blocks of the same frame
        // count. At 48000 Hz a 512-frame callback therefore yields about 470 frames, and some
        // callbacks complete no block.
        audio->stream.captureResampler = std::make_unique<StreamResampler>(1, rate, frames, 44100.0, frames);
        // The fourth argument counts a period as at least 128 frames: 512 frames give 80 * 512 =
        // 40960, while 64 frames give 80 * 128 = 10240.
        audio->stream.playbackResampler = std::make_unique<LivePlayback>(outputChannels, 44100.0, rate, 80 * std::max(frames, 128), frames);
        // assign also clears samples left from an earlier prepare in the same test. With no input
        // channels the vector is empty, so such a test passes withInput as false to hand the
        // callback a null input.
        input.assign(static_cast<std::size_t>(frames * inputChannels), 0.0f);
        output.assign(static_cast<std::size_t>(frames * outputChannels), 0.0f);
        n = static_cast<unsigned long>(frames);
    }

    // One callback, then what the loop does next: write the log lines it recorded.
    void run(unsigned long flags = 0, bool withInput = true)
    {
        // Three different values, so that a mix-up shows: the third must come back as paTimeDac in
        // the trace record.
        CallbackTime time{1.0, 2.0, 3.0};
        AudioService::streamCallback(withInput ? input.data() : nullptr, output.data(), n, time, flags, audio.get());
        // The callback only records its messages; they reach LogCapture through this call. Without
        // it, checks on logs after a callback would find nothing.
        audio->writeCallbackLog();
    }

    // A mono chunk whose frame i holds i + 1, at the profile's rate.
    void uploadRamp(int frames)
    {
        // Starting at 1 keeps frame 0 distinct from silence, and whole numbers of this size are
        // exact in a float, so tests can compare output samples for equality and tell which frame
        // was rendered.
        std::vector<float> ramp(static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i)
            ramp[i] = static_cast<float>(i + 1);
        audio->onPlaybackUpdateBuffer(frames, 1, audio->profile.sampleRate, ramp.data(), false);
    }

    // Returns the newest trace record, so it belongs after a run. The ring stores a running index
    // of the next record; the newest one sits just before it, wrapped by the mask. After the first
    // record the index is 1 and slot 0 is read.
    static PaCallbackRecord lastRecord()
    {
        TraceRing& ring = openTraceRing(kPaCallbackRingFile, sizeof(PaCallbackRecord));
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_NE(ring.base, nullptr);
        std::uint64_t index = 0;
        std::memcpy(&index, ring.base + traceIndexOffset(sizeof(PaCallbackRecord)), sizeof(index));
        PaCallbackRecord record;
        std::memcpy(&record, ring.base + ((index - 1) & kTraceIndexMask) * sizeof(PaCallbackRecord), sizeof(record));
        return record;
    }

    LogCapture logs;
    testing::RecordingClientOut frontEnd;
    std::unique_ptr<AudioService> audio;
    std::vector<float> input, output;
    unsigned long n = 0;
};

// Capture runs from 48000 Hz to 44100 Hz, so blocks reach the sink slightly less often than
// callbacks occur. The test checks the trace for every callback, then the pitch and level of
// everything the sink received.
TEST_F(AudioCallbackTest, CapturesTheSelectedChannelAsClientRateBlocksAndTracesTheSinkResults)
{
    prepare(2, 2, 1, 48000, 512);
    std::vector<float> captured;
    int calls = 0;
    audio->captureSink = [&](const float* samples, unsigned long channels, unsigned long frames) {
        EXPECT_EQ(channels, 1u);
        EXPECT_EQ(frames, 512u);
        captured.insert(captured.end(), samples, samples + frames);
        ++calls;
        return 300;  // the capture ring took only part of the block
    };
    // Counts on across callbacks, so the sine has no phase jump at a block boundary; a jump would
    // disturb both the crossing count and the peak.
    std::size_t frame = 0;
    const int callbacks = 200;
    for (int callback = 0; callback < callbacks; ++callback) {
        for (unsigned long i = 0; i < n; ++i, ++frame) {
            input[2 * i] = 0.9f;  // channel 0 must neither be captured nor metered
            input[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0));
        }
        // The sink's call count before and after the callback tells whether a block was completed.
        // IORbc and IIWs must be 512 and 300 for a delivered block and 0 for a callback that
        // delivered none, while IIRbc is 512 either way.
        const int before = calls;
        run();
        const PaCallbackRecord record = lastRecord();
        EXPECT_EQ(record.numFrames, 512u);
        EXPECT_EQ(record.IIRbc, 512u);
        EXPECT_EQ(record.IORbc, 512u * static_cast<unsigned>(calls - before));
        EXPECT_EQ(record.IIWs, 300u * static_cast<unsigned>(calls - before));
        EXPECT_EQ(record.paTimeDac, 3.0);
        EXPECT_LE(record.timeRealStart, record.timeRealEnd);
    }
    // 512 * 44100 / 48000 is 470.4 client frames per callback, and 470.4 / 512 is about 0.919
    // blocks. Over 200 callbacks the tolerance accepts 182 to 186 sink calls.
    EXPECT_NEAR(static_cast<double>(calls) / callbacks, 0.92, 0.01);

    // The first 4096 samples are skipped so that the resampler's start does not count. A sine
    // changes sign twice per period, so half the crossings divided by the seconds examined gives
    // its frequency.
    float peak = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 4096; i < captured.size(); ++i) {
        peak = std::max(peak, std::fabs(captured[i]));
        crossings += (captured[i - 1] < 0) != (captured[i] < 0);
    }
    EXPECT_NEAR(crossings / 2.0 / (static_cast<double>(captured.size() - 4096) / 44100.0), 1000.0, 3.0);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    // The meter maps -60 dB to 0 and 0 dB to 1. An amplitude of 0.5 is about -6.02 dB, which gives
    // 0.90; metering channel 0 by mistake would give about 0.98.
    EXPECT_NEAR(audio->meters.inputPeak.load(), (20 * std::log10(0.5) + 60) / 60, 0.01);
}

TEST_F(AudioCallbackTest, RangeEndingAtACallbackBoundaryRendersItAllAndEndsInThatCallback)
{
    prepare(1, 2, 0, 44100, 441);
    uploadRamp(44100);
    std::vector<std::pair<bool, double>> reports;
    // Installed after the upload, since an upload sends a status report of its own and would make
    // the count below 26 instead of 25.
    audio->statusSink = [&](bool playing, double seconds, float, float) {
        reports.emplace_back(playing, seconds);
        return 0;
    };
    audio->onPlaybackPlay(0.25f, 0.5f);  // frames 11025 to 22050, 25 callbacks of 441
    for (int callback = 0; callback < 25; ++callback) {
        run();
        // Ramp frame i holds i + 1, so the first sample must be 11026 and the last 22050. The mono
        // chunk has to appear unchanged in both output channels.
        for (unsigned long j = 0; j < n; ++j)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(output[j * 2 + c], static_cast<float>(11025 + callback * 441 + j + 1));
        EXPECT_EQ(lastRecord().OORbc, 441u);
    }
    EXPECT_FALSE(audio->player.playing());
    EXPECT_EQ(audio->player.position(), 22050);
    EXPECT_EQ(logs.count("Chunk Playback Ended at 22050"), 1u);
    // The "Get" line belongs to a callback that the chunk fills only in part, as in the next test.
    // Here the last callback is filled completely, so the line must be absent.
    EXPECT_FALSE(logs.contains("  Get "));
    ASSERT_EQ(reports.size(), 25u);
    EXPECT_EQ(reports.back(), std::make_pair(false, 0.5));
    run();
    EXPECT_EQ(output[0], 0.0f);
}

TEST_F(AudioCallbackTest, ChunkEndingInsideACallbackRendersTheRestAsSilence)
{
    prepare(1, 1, 0, 44100, 1000);
    uploadRamp(44100);
    audio->onPlaybackPlay(0.0f, 0.25f);  // 11025 frames: the twelfth callback renders 25
    for (int callback = 0; callback < 12; ++callback)
        run();
    // Eleven callbacks use 11000 frames, so the twelfth starts at frame 11000. Its 25th sample is
    // frame 11024, which holds 11025, and everything after it must be zero.
    EXPECT_EQ(output[24], 11025.0f);
    EXPECT_EQ(output[25], 0.0f);
    EXPECT_EQ(lastRecord().OORbc, 25u);
    EXPECT_TRUE(logs.contains("trace|  Get 25 frames, Current latency: 0"));
    EXPECT_FALSE(audio->player.playing());
}

// A range with nothing to play must still end properly: the next callback stops the player, logs
// the end and reports no rendered frames, instead of leaving the transport playing forever.
TEST_F(AudioCallbackTest, EmptyRangesEndAtTheNextCallbackWithoutSound)
{
    struct Case {
        const char* name;
        // A negative seekTo means that the case does not seek.
        float start, end, seekTo;
        // The position expected after the callback. It also selects the setup: 0 marks the case
        // without a buffer, where the frame count is cleared because the service still holds the
        // ramp of the earlier cases.
        std::int32_t position;
    };
    const Case cases[] = {
        {"end before start", 1.0f, 0.5f, -1.0f, 44100},
        {"seek past the end while playing", 0.0f, 0.25f, 0.5f, 11025},
        {"play without a buffer", 0.0f, 1.0f, -1.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1, 2, 0, 44100, 441);
        if (c.position != 0)
            uploadRamp(44100);
        else
            audio->player.playbackFrames = 0;
        audio->onPlaybackPlay(c.start, c.end);
        if (c.seekTo >= 0)
            audio->onPlaybackSeek(c.seekTo);
        run();
        EXPECT_FALSE(audio->player.playing());
        EXPECT_EQ(audio->player.position(), c.position);
        EXPECT_EQ(lastRecord().OORbc, 0u);
        // Checking the maximum is enough, because every ramp value is positive and any rendered
        // frame would raise it above 0.
        EXPECT_EQ(*std::max_element(output.begin(), output.end()), 0.0f);
        EXPECT_TRUE(logs.contains("Chunk Playback Ended at " + std::to_string(audio->player.endFrame())));
    }
}

// Whatever order play, seek, stop and uploads come in, the callback reads only frames the buffer
// holds: every sample it puts out is 0 or a value of the uploaded ramp (frame i holds i + 1).
TEST_F(AudioCallbackTest, TransportNeverRendersOutsideTheBuffer)
{
    enum Kind { Upload, Play, Seek, Stop, Render };
    struct Step {
        Kind kind;
        // The meaning depends on the kind: a is a frame count for Upload and a time in seconds for
        // Play, Seek and Stop; b is used only as the end of a Play.
        float a = 0, b = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool playing;
        std::int32_t position;
    };
    // In the last case the first Render advances the range, Seek returns to 0 and the second
    // Render plays 441 frames, so the position is 441 and playback continues. In the short-buffer
    // case the seek to 0 leaves 100 frames to play, and the first Render ends there.
    const Case cases[] = {
        {"no buffer: play past the end, seek to 0", {{Play, 0.5f, 1.0f}, {Seek, 0.0f}, {Render}, {Render}}, false, 0},
        {"short buffer: play past its end, seek to 0", {{Upload, 100}, {Play, 0.5f, 1.0f}, {Seek, 0.0f}, {Render}, {Render}}, false, 100},
        {"range of a long buffer, then a short upload and a seek",
         {{Upload, 44100}, {Play, 0.5f, 1.0f}, {Render}, {Upload, 100}, {Seek, 0.0f}, {Render}, {Play, 0.0f, 1.0f}, {Render}}, false, 100},
        {"stop far past the end, then play beyond it", {{Upload, 1000}, {Play, 0.0f, 1.0f}, {Stop, 5.0f}, {Play, 2.0f, 3.0f}, {Render}}, false, 1000},
        {"play without a buffer, upload, seek, play", {{Play, 0.5f, 1.0f}, {Upload, 500}, {Seek, 0.0f}, {Render}, {Play, 0.0f, 0.5f}, {Render}, {Render}}, false, 500},
        {"seek back while a range plays", {{Upload, 2000}, {Play, 0.01f, 1.0f}, {Render}, {Seek, 0.0f}, {Render}}, true, 441},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, so no buffer, range or position carries over from the case
        // before.
        audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
        prepare(1, 2, 0, 44100, 441);
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Upload: uploadRamp(static_cast<int>(step.a)); break;
            case Play: audio->onPlaybackPlay(step.a, step.b); break;
            case Seek: audio->onPlaybackSeek(step.a); break;
            case Stop: audio->onPlaybackStop(step.a); break;
            case Render:
                run();
                for (float sample : output)
                    ASSERT_TRUE(sample == 0.0f || (sample >= 1.0f && sample <= static_cast<float>(audio->player.playbackFrames) &&
                                                   sample == std::floor(sample)))
                        << sample;
                break;
            }
        }
        EXPECT_EQ(audio->player.playing(), c.playing);
        EXPECT_EQ(audio->player.position(), c.position);
        // The rule that keeps the callback inside the buffer: the end of a range is never beyond
        // the frames held, even when a shorter upload replaced a longer one.
        EXPECT_LE(audio->player.endFrame(), audio->player.playbackFrames);
    }
}

// While an upload is being converted, transport commands wait and then run in the order given. The
// final state must therefore come from the last Play, with the earlier commands visible only in
// the log.
TEST_F(AudioCallbackTest, CommandsDuringAConversionRunAfterItInOrder)
{
    prepare(1, 2, 0, 44100, 441);
    uploadRamp(44100);
    audio->onPlaybackPlay(0.0f, 1.0f);
    const std::vector<float> chunk(480000, 0.25f);  // ten seconds at 48000 Hz
    audio->onPlaybackUpdateBuffer(480000, 1, 48000, chunk.data(), false);
    ASSERT_TRUE(audio->player.conversionPending());
    EXPECT_FALSE(audio->player.playing());  // the upload stops at once, as it always did
    audio->onPlaybackPlay(1.0f, 2.0f);
    audio->onPlaybackSeek(1.5f);
    audio->onPlaybackStop(-1.0f);
    audio->onPlaybackPlay(2.0f, 9.0f);
    // A callback during the conversion renders nothing, and the old 44100-frame buffer stays in
    // place until the result lands.
    run();
    EXPECT_EQ(lastRecord().OORbc, 0u);
    EXPECT_EQ(audio->player.playbackFrames, 44100);
    EXPECT_FALSE(logs.contains("onPlaybackPlay, start: 1"));

    ASSERT_TRUE(testing::finishConversion(*audio));
    // 480000 frames at 48000 Hz become 441000 at 44100 Hz, give or take a few from the resampler.
    // The last Play then covers 2 s to 9 s, which is frames 88200 to 396900.
    EXPECT_NEAR(audio->player.playbackFrames, 441000, 10);
    EXPECT_TRUE(audio->player.playing());
    EXPECT_EQ(audio->player.startFrame, 88200);
    EXPECT_EQ(audio->player.endFrame(), 396900);
    EXPECT_EQ(audio->player.position(), 88200);
    // Keeps only the lines of interest, in log order. Each command logs when it runs, not when it
    // is queued, so the resample line must come first. Stop with a negative time adds no seek
    // line.
    std::vector<std::string> order;
    for (const auto& line : logs.lines())
        for (const char* text : {"Resample 480000/480000", "onPlaybackPlay, start: 1", "onPlaybackSeek, sec: 1.5",
                                 "onPlaybackStop, sec: -1", "onPlaybackPlay, start: 2"})
            if (line.find(text) != std::string::npos)
                order.emplace_back(text);
    EXPECT_EQ(order, (std::vector<std::string>{"Resample 480000/480000", "onPlaybackPlay, start: 1", "onPlaybackSeek, sec: 1.5",
                                               "onPlaybackStop, sec: -1", "onPlaybackPlay, start: 2"}));
    run();
    EXPECT_NEAR(output[0], 0.25f, 1e-4f);
}

// The second upload must win although the first is still converting: the queued Play is dropped
// with it, and a late result must not replace the newer buffer.
TEST_F(AudioCallbackTest, ANewerUploadSupersedesARunningConversion)
{
    prepare(1, 2, 0, 44100, 441);
    const std::vector<float> chunk(48000 * 60, 0.25f);  // a minute at 48000 Hz
    audio->onPlaybackUpdateBuffer(48000 * 60, 1, 48000, chunk.data(), false);
    ASSERT_TRUE(audio->player.conversionPending());
    audio->onPlaybackPlay(0.0f, 1.0f);
    uploadRamp(300);  // at the device rate: in place at once
    EXPECT_FALSE(audio->player.conversionPending());
    EXPECT_TRUE(logs.contains("info|Dropped 1 playback commands that waited for a superseded conversion"));
    EXPECT_EQ(audio->player.playbackFrames, 300);
    EXPECT_FALSE(audio->player.playing());

    // The abandoned job stops early and never lands.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // The loop is pumped for the whole half second so that a late completion would have its chance
    // to land; checking at once would pass without proving anything.
    while (std::chrono::steady_clock::now() < until) {
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(audio->player.playbackFrames, 300);
    EXPECT_EQ(audio->player.playbackBuffer().data()[299], 300.0f);
    EXPECT_FALSE(logs.contains("Resample "));
    EXPECT_FALSE(logs.contains("onPlaybackPlay, start: 0"));
}

TEST_F(AudioCallbackTest, MonitoringAddsTheCapturedChannelOnTopOfThePlayback)
{
    prepare(2, 3, 1, 44100, 256);
    std::vector<float> chunk(44100, 0.25f);
    audio->onPlaybackUpdateBuffer(44100, 1, 44100, chunk.data(), false);
    audio->onPlaybackPlay(0.0f, 1.0f);
    audio->stream.monitorEnabled = true;
    audio->stream.monitorGain = 0.5f;
    for (unsigned long i = 0; i < n; ++i) {
        input[2 * i] = 0.8f;
        input[2 * i + 1] = 0.4f;
    }
    run();
    // 0.25 from the chunk plus 0.4 * 0.5 from the monitored channel 1. Taking channel 0 instead
    // would give 0.65.
    for (float sample : output)
        ASSERT_FLOAT_EQ(sample, 0.45f);

    audio->stream.monitorEnabled = false;
    run();
    EXPECT_NEAR(output[0], 0.25f, 1e-4f);
}

TEST_F(AudioCallbackTest, MetersHoldPeaksAndFallFortyDecibelsPerSecond)
{
    prepare(1, 3, 0, 48000, 512);
    std::fill(input.begin(), input.end(), 1.0f);
    audio->stream.monitorEnabled = true;  // monitoring makes the outputs full scale too
    run();
    EXPECT_FLOAT_EQ(audio->meters.inputPeak, 1.0f);
    EXPECT_FLOAT_EQ(audio->meters.outputPeak[0], 1.0f);
    EXPECT_FLOAT_EQ(audio->meters.outputPeak[1], 1.0f);

    std::fill(input.begin(), input.end(), 0.0f);
    // The fall per callback on the meter's 0 to 1 scale: 512 frames at 48000 Hz last 10.67 ms,
    // which at 40 dB per second is 0.427 dB, or 0.0071 of the 60 dB range.
    const float step = 512.0f / 48000.0f * 40.0f / 60.0f;
    for (int callback = 1; callback <= 10; ++callback) {
        run();
        EXPECT_NEAR(audio->meters.inputPeak, 1.0f - callback * step, 1e-5f);
        EXPECT_NEAR(audio->meters.outputPeak[1], 1.0f - callback * step, 1e-5f);
    }
    for (int callback = 0; callback < 90; ++callback)
        run();
    EXPECT_NEAR(audio->meters.inputPeak, 1.0f - 100 * step, 1e-4f);
    // After 100 callbacks the meter has fallen to about 0.29. A sample of -0.1 maps to (-20 + 60)
    // / 60 = 0.67, which is higher and so replaces it; the negative sign shows that the absolute
    // value is metered.
    input[7] = -0.1f;  // -20 dB jumps up at once
    run();
    EXPECT_NEAR(audio->meters.inputPeak, 40.0f / 60.0f, 1e-5f);
    input[7] = 0.0f;
    // Falling from 0.67 takes about 94 callbacks, so 200 go well past the bottom and the meter
    // must stop at exactly 0.
    for (int callback = 0; callback < 200; ++callback)
        run();
    EXPECT_EQ(audio->meters.inputPeak, 0.0f);
}

TEST_F(AudioCallbackTest, StatusFlagsLogOnlyTheInputWarnings)
{
    prepare(1, 2, 0, 44100, 64);
    const std::pair<unsigned long, const char*> cases[] = {
        {kInputOverflow, "warning|Portaudio stream is overflowing ..."},
        {kInputUnderflow, "warning|Portaudio stream is underflowing ..."},
    };
    for (const auto& [flag, line] : cases) {
        run(flag);
        EXPECT_EQ(logs.count(line), 1u);
    }
    // Comparing the total number of lines catches a message of any wording for the flags that must
    // stay silent.
    const std::size_t before = logs.lines().size();
    run(kOutputUnderflow | kOutputOverflow | 0x10u);
    EXPECT_EQ(logs.lines().size(), before);
}

TEST_F(AudioCallbackTest, OutputOnlyStreamPlaysAndMetersWithoutCapture)
{
    prepare(0, 2, 0, 44100, 441);
    // prepare builds a capture resampler even for zero input channels; removing it gives the state
    // of a stream that has no input side.
    audio->stream.captureResampler.reset();
    int sinkCalls = 0;
    audio->captureSink = [&](const float*, unsigned long, unsigned long) { return ++sinkCalls; };
    std::vector<float> chunk(44100, 0.5f);
    audio->onPlaybackUpdateBuffer(44100, 1, 44100, chunk.data(), false);
    audio->onPlaybackPlay(0.0f, 1.0f);
    for (int callback = 0; callback < 5; ++callback)
        run(0, false);
    EXPECT_EQ(sinkCalls, 0);
    EXPECT_EQ(lastRecord().IIRbc, 0u);
    EXPECT_EQ(output[1], 0.5f);
    EXPECT_NEAR(audio->meters.outputPeak[0], (20 * std::log10(0.5) + 60) / 60, 1e-5);
}

TEST_F(AudioCallbackTest, NullUserDataIsReportedAndIgnored)
{
    float out[4] = {};
    // Called directly because run passes the service as user data. The callback has no instance to
    // work with here, yet its message still comes out through the service's writeCallbackLog.
    AudioService::streamCallback(nullptr, out, 2, CallbackTime{}, 0, nullptr);
    audio->writeCallbackLog();
    EXPECT_TRUE(logs.contains("critical|Failed Assertion - instance != nullptr\n\tuserData in cb mustn't be NULL"));
}

TEST_F(AudioCallbackTest, UploadKeepsChannelZeroOfInterleavedAndPlanarChunks)
{
    const std::vector<float> chunk{1, -1, 2, -2, 3, -3};
    int reports = 0;
    audio->statusSink = [&](bool playing, double seconds, float, float) {
        EXPECT_FALSE(playing);
        EXPECT_EQ(seconds, 0.0);
        return ++reports;
    };
    // The same six samples read in two layouts: interleaved, channel 0 is every second sample, 1,
    // 2, 3; planar, it is the first three, 1, -1, 2.
    const std::pair<bool, std::vector<float>> cases[] = {{true, {1, 2, 3}}, {false, {1, -1, 2}}};
    for (const auto& [interleaved, expected] : cases) {
        audio->onPlaybackUpdateBuffer(3, 2, 44100, chunk.data(), interleaved);
        ASSERT_EQ(audio->player.playbackFrames, 3);
        EXPECT_EQ(std::vector<float>(audio->player.playbackBuffer().data(), audio->player.playbackBuffer().data() + 3), expected);
        EXPECT_EQ(audio->player.playbackRate, 44100);
    }
    EXPECT_EQ(reports, 2);
}

TEST_F(AudioCallbackTest, UploadAtAnotherRateIsConvertedToTheDeviceRate)
{
    audio->profile.sampleRate = 48000;
    // Channel 1 stays silent, so converting the wrong channel, or a mix of both, would fail the
    // comparison below.
    std::vector<float> stereo(2 * 44100);
    for (std::size_t i = 0; i < 44100; ++i)
        stereo[2 * i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 441.0 * static_cast<double>(i) / 44100.0));
    audio->onPlaybackUpdateBuffer(44100, 2, 44100, stereo.data(), true);
    EXPECT_TRUE(logs.contains("warning|Sample Rate Mismatch: 44100 != 48000"));
    ASSERT_TRUE(testing::finishConversion(*audio));
    EXPECT_TRUE(logs.contains("info|Resample 44100/44100 frames to "));
    // The buffer has room for 44100 * 48000 / 44100 = 48000 frames plus one, while playbackFrames
    // is the number the conversion really produced and may differ slightly.
    EXPECT_EQ(audio->player.playbackBuffer().frames, 48001);
    EXPECT_NEAR(audio->player.playbackFrames, 48000, 10);
    EXPECT_EQ(audio->player.playbackRate, 48000);
    const float* converted = audio->player.playbackBuffer().data();
    // Stays clear of both ends of the chunk. A step of 997 frames is about 9.16 periods of the
    // tone, so the checks fall on different phases of the sine.
    for (int frame = 1000; frame < 47000; frame += 997)
        ASSERT_NEAR(converted[frame], 0.5 * std::sin(2 * M_PI * 441.0 * frame / 48000.0), 0.01) << frame;
}

TEST_F(AudioCallbackTest, BadUploadsChangeNothing)
{
    uploadRamp(100);
    // An accepted upload stops playback, so a player that is still playing shows that the refused
    // one changed nothing.
    audio->onPlaybackPlay(0.0f, 1.0f);
    const std::vector<float> samples(64, 1.0f);
    struct Case {
        std::int32_t frames, channels;
        double rate;
        const float* samples;
    };
    const Case cases[] = {
        {0, 1, 44100, samples.data()},  {-5, 1, 44100, samples.data()},   {4, 0, 44100, samples.data()},
        {4, -2, 44100, samples.data()}, {4, 1, 44100, nullptr},           {4, 1, std::nan(""), samples.data()},
        {4, 1, 0, samples.data()},      {4, 1, -44100, samples.data()},
    };
    for (const auto& c : cases) {
        audio->onPlaybackUpdateBuffer(c.frames, c.channels, c.rate, c.samples, true);
        EXPECT_EQ(audio->player.playbackFrames, 100);
        EXPECT_TRUE(audio->player.playing());
    }
    // Every call logs its arguments even when it is refused: one line for the ramp and one per
    // case. The last line being such an entry shows that no further message followed.
    EXPECT_EQ(logs.count("onPlaybackUpdateBuffer, frameCount: "), 1u + std::size(cases));
    EXPECT_EQ(logs.lines().back().rfind("info|onPlaybackUpdateBuffer", 0), 0u);
}

TEST_F(AudioCallbackTest, UploadsAtImplausibleRatesOrTooLongConvertedAreRefusedWithoutChange)
{
    uploadRamp(100);
    audio->onPlaybackPlay(0.0f, 1.0f);
    // Changed only after the ramp is in place, so the ramp keeps its rate of 44100 and an
    // unchanged playbackRate can be told from the new device rate.
    audio->profile.sampleRate = 48000;
    // 2^25 frames at 48000 Hz hold 699.05 s: 8000 Hz frames for 700 s are one second too many.
    const std::vector<float> samples(8000 * 700, 0.5f);
    struct Case {
        std::int32_t frames;
        double rate;
        const char* warning;
    };
    const Case cases[] = {
        {10, 1.0, "warning|Playback chunk refused: its sample rate 1 Hz is outside 8000 to 384000 Hz"},
        {10, 7999.5, "warning|Playback chunk refused: its sample rate 7999.5 Hz is outside 8000 to 384000 Hz"},
        {10, 384001, "warning|Playback chunk refused: its sample rate 384001 Hz is outside 8000 to 384000 Hz"},
        {8000 * 700, 8000, "warning|Playback chunk refused: 5600000 frames at 8000 Hz would take 33600001 frames at 48000 Hz, "
                           "more than 33554432"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        audio->onPlaybackUpdateBuffer(c.frames, 1, c.rate, samples.data(), false);
        EXPECT_EQ(logs.count(c.warning), 1u);
        EXPECT_FALSE(audio->player.conversionPending());
        EXPECT_TRUE(audio->player.playing());
        EXPECT_EQ(audio->player.playbackFrames, 100);
        EXPECT_EQ(audio->player.playbackRate, 44100);
    }
    // An accepted chunk at another rate logs this warning before its conversion, so its absence
    // shows that the refusal comes first.
    EXPECT_FALSE(logs.contains("Sample Rate Mismatch"));
}

TEST_F(AudioCallbackTest, DeviceRateOutsideTheCandidatesStopsButKeepsTheBuffer)
{
    uploadRamp(100);
    audio->onPlaybackPlay(0.0f, 0.001f);
    audio->onPlaybackSeek(0.0002f);
    // 0.0002 s * 44100 is 8.82, cut to 8: positions are truncated, not rounded. A position other
    // than 0 is needed to show that the upload below resets it.
    ASSERT_EQ(audio->player.position(), 8);
    audio->profile.sampleRate = 22050;
    const std::vector<float> samples(10, 1.0f);
    audio->onPlaybackUpdateBuffer(10, 1, 22050, samples.data(), false);
    EXPECT_TRUE(logs.contains("warning|Device samplerate is invalid: 22050"));
    EXPECT_FALSE(audio->player.playing());
    EXPECT_EQ(audio->player.position(), 0);
    EXPECT_EQ(audio->player.playbackFrames, 100);
    EXPECT_EQ(audio->player.playbackBuffer().data()[0], 1.0f);
}

TEST_F(AudioCallbackTest, TransportClampsPositionsAndTreatsNaNAsZero)
{
    uploadRamp(44100);
    std::vector<float> levels;
    audio->statusSink = [&](bool, double, float a, float b) {
        levels.push_back(a);
        levels.push_back(b);
        return 0;
    };
    audio->onPlaybackPlay(-1.0f, 5.0f);
    EXPECT_EQ(audio->player.startFrame, 0);
    EXPECT_EQ(audio->player.endFrame(), 44100);
    audio->onPlaybackSeek(0.5f);
    EXPECT_EQ(audio->player.position(), 22050);
    // A negative stop time means stop where you are: the position stays and no seek is logged. A
    // time of 0 or more, as below, also seeks, so 2 s logs both lines and is clamped to 44100.
    audio->onPlaybackStop(-1.0f);
    EXPECT_FALSE(audio->player.playing());
    EXPECT_EQ(audio->player.position(), 22050);
    EXPECT_EQ(logs.count("onPlaybackSeek, sec: "), 1u);
    audio->onPlaybackStop(2.0f);
    EXPECT_EQ(audio->player.position(), 44100);
    EXPECT_TRUE(logs.contains("info|onPlaybackStop, sec: 2"));
    EXPECT_TRUE(logs.contains("info|onPlaybackSeek, sec: 2"));
    audio->onPlaybackSeek(-3.0f);
    EXPECT_EQ(audio->player.position(), 0);
    // No callback has run in this test, so both levels in every report must be at the floor of
    // -80.
    for (float level : levels)
        EXPECT_EQ(level, -80.0f);

    const float nan = std::nanf("");
    audio->onPlaybackSeek(nan);
    EXPECT_EQ(audio->player.position(), 0);
    audio->onPlaybackPlay(nan, nan);
    EXPECT_EQ(audio->player.startFrame, 0);
    EXPECT_EQ(audio->player.endFrame(), 0);
    audio->onPlaybackPlay(0.0f, std::numeric_limits<float>::infinity());
    EXPECT_EQ(audio->player.endFrame(), 44100);
}

TEST_F(AudioCallbackTest, LivePlaybackPrefillsThenAddsToChunkPlaybackInEveryChannelAndIsTraced)
{
    EXPECT_EQ(audio->pushLivePlayback(10, 1, 44100, std::vector<float>(10).data(), true), 0u);  // no output side
    prepare(1, 2, 0, 44100, 512);
    const std::vector<float> planar{4, 5, 6, 7};
    for (std::int32_t frames : {0, -1, std::numeric_limits<std::int32_t>::min()})
        EXPECT_EQ(audio->pushLivePlayback(frames, 2, 44100, planar.data(), true), 0u);
    EXPECT_EQ(audio->pushLivePlayback(2, -2, 44100, planar.data(), true), 0u);
    EXPECT_EQ(audio->pushLivePlayback(2, 2, 44100, nullptr, true), 0u);

    uploadRamp(44100);
    audio->onPlaybackPlay(0.0f, 1.0f);
    // Left 1000 + i, right -(1000 + i): every output channel gets its own channel of the stream.
    std::vector<float> packet(2 * 882);
    // Numbers the frames across packets, so each live sample has its own value and a lost,
    // repeated or swapped frame shows in the output. A packet of 882 frames is 20 ms at 44100 Hz.
    std::size_t sent = 0;
    auto send = [&] {
        for (std::size_t i = 0; i < 882; ++i, ++sent) {
            packet[2 * i] = 1000.0f + static_cast<float>(sent);
            packet[2 * i + 1] = -1000.0f - static_cast<float>(sent);
        }
        EXPECT_EQ(audio->pushLivePlayback(882, 2, 44100, packet.data(), true), 882u);
    };
    send();
    send();
    run();
    // Two packets are 1764 frames, below the target of 2 * 882 + 512 = 2276, so live audio is held
    // back while the chunk plays on. The third packet passes the target.
    EXPECT_EQ(lastRecord().isPrefilling, 1);
    EXPECT_EQ(lastRecord().OOLive, 0u);
    EXPECT_EQ(lastRecord().liveFill, 1764u);
    EXPECT_EQ(lastRecord().OORbc, 512u);
    send();  // 2646 frames reach the target of two ticks and a period
    // The chunk already played 512 frames during the prefill, but the live stream starts at its
    // very first frame.
    std::size_t chunkFrame = 512, liveFrame = 0;
    for (int callback = 0; callback < 4; ++callback) {
        run();
        const PaCallbackRecord record = lastRecord();
        EXPECT_EQ(record.isPrefilling, 0);
        EXPECT_EQ(record.isConverting, 0);
        EXPECT_EQ(record.OORbc, 512u);
        EXPECT_EQ(record.OOLive, 512u);
        for (std::size_t i = 0; i < 512; ++i, ++chunkFrame, ++liveFrame) {
            const auto chunk = static_cast<float>(chunkFrame + 1);
            ASSERT_EQ(output[2 * i], chunk + 1000.0f + static_cast<float>(liveFrame)) << callback << " " << i;
            ASSERT_EQ(output[2 * i + 1], chunk - 1000.0f - static_cast<float>(liveFrame)) << callback << " " << i;
        }
        if (callback == 1)
            send();
    }
    // Four packets bring 3528 frames and four callbacks take 2048, which leaves 1480.
    EXPECT_EQ(lastRecord().liveFill, 3528u - 4 * 512u);
}

TEST_F(AudioCallbackTest, StatusJsonIsCompactSortedAndNamesUnknownDevices)
{
    audio->catalogue.hostApis.clear();
    audio->catalogue.devices.clear();
    // The byte 0xFF is not valid UTF-8 and must come out as the replacement character, bytes EF BF
    // BD, rather than make the serialisation fail.
    audio->catalogue.devices.push_back(DeviceEntry{"mic \xff", 0, 2, 0, 0, 0, 0, 0, 48000});
    audio->profile.inputDevice = 0;
    // Index 4 lies outside the list of one device, and the list of host APIs is empty, so both
    // names must fall back to "Unknown".
    audio->profile.outputDevice = 4;
    audio->stream.inputChannels = 2;
    audio->stream.inputChannelIndex = 1;
    audio->stream.outputChannels = 0;
    audio->stream.sampleRate = 48000;
    audio->statusText = "音频流正常，2声道输入，0声道输出";
    EXPECT_EQ(audio->statusJson(),
              "{\"hostapiName\":\"Unknown\",\"inputDeviceName\":\"mic \xEF\xBF\xBD\",\"outputDeviceName\":\"Unknown\","
              "\"playbackChannelNumber\":0,\"recordingChannelIndex\":1,\"recordingChannelNumber\":2,"
              "\"sampleRate\":48000.0,\"status\":\"音频流正常，2声道输入，0声道输出\"}");
}

}  // namespace
}  // namespace brisant
