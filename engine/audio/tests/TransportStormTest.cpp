// SPDX-License-Identifier: GPL-3.0-or-later
// The chunk transport under a storm of play, seek, stop and upload commands from the loop while
// another thread runs the audio callback back to back: no period may go without the chunk while
// it plays. What counts is the number of such periods, never timing, so a loaded machine that
// gives either thread few slices only makes the run longer.
#include "audio/AudioService.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace brisant {
namespace {

constexpr int kRate = 48000;
constexpr unsigned long kFrames = 256;
constexpr int kChunkFrames = 10 * kRate;

class TransportStormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("JACK_NO_START_SERVER", "1", 1);
        testing::freshConfig(nlohmann::json::object());
        audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
        // The stream state openStream leaves, without a device: output only, 2 channels.
        audio->profile.sampleRate = kRate;
        audio->stream.outputChannels = 2;
        audio->stream.sampleRate = kRate;
        audio->statusSink = [](bool, double, float, float) { return 0; };
        // No device runs here, so the service's stream watch would reopen one whenever the loop
        // turns for a conversion, replacing the stream's parts under this test's callback thread.
        uv_walk(
            uv_default_loop(),
            [](uv_handle_t* handle, void* service) {
                if (handle->type == UV_TIMER && handle->data == service)
                    uv_timer_stop(reinterpret_cast<uv_timer_t*>(handle));
            },
            audio.get());
    }

    // A chunk at the device rate (swapped in at once) or at another rate (converted on the pool).
    void upload(double rate)
    {
        const auto frames = static_cast<std::int32_t>(kChunkFrames * rate / kRate);
        const std::vector<float> chunk(static_cast<std::size_t>(frames), 0.25f);
        audio->onPlaybackUpdateBuffer(frames, 1, rate, chunk.data(), false);
    }

    testing::LogCapture logs;
    testing::RecordingClientOut frontEnd;
    std::unique_ptr<AudioService> audio;
};

TEST_F(TransportStormTest, NoPeriodGoesWithoutTheChunkWhileItPlays)
{
    upload(kRate);
    audio->onPlaybackPlay(0.0f, 9.0f);

    // Odd while the loop runs a command that may legitimately stop playback (stop, upload, a
    // turn of the loop that finishes a conversion): a period that overlaps one is not judged.
    std::atomic<std::uint64_t> stopping{0};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> judged{0};
    std::atomic<std::uint64_t> skipped{0};
    // Between two commands the callback runs one to eight periods, however the two threads are
    // scheduled: ranges outlive the commands between two plays, and every command meets periods.
    std::atomic<std::uint64_t> issued{0};
    std::atomic<std::uint64_t> periodsRun{0};

    std::thread callback([&] {
        std::vector<float> output(2 * kFrames);
        CallbackTime time{0.0, 0.0, 0.0};
        std::uint64_t seen = 0;
        int periods = 0;
        while (!done.load()) {
            if (periods == 8) {
                if (issued.load() == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = issued.load();
                periods = 0;
            }
            ++periods;
            periodsRun.fetch_add(1);
            const std::uint64_t before = stopping.load();
            // The whole period lies inside the range, and only the loop's commands can move it.
            const bool due = audio->player.playing() && audio->player.position() + static_cast<std::int32_t>(kFrames) <
                                                            audio->player.endFrame();
            AudioService::streamCallback(nullptr, output.data(), kFrames, time, 0, audio.get());
            if (!due || before % 2 != 0 || stopping.load() != before)
                continue;
            judged.fetch_add(1);
            if (output[2 * (kFrames - 1)] == 0.0f)
                skipped.fetch_add(1);
        }
    });

    // The loop: commands in a random order, until enough periods were judged.
    std::mt19937 random(20261214);
    std::uniform_real_distribution<float> second(0.0f, 4.0f);
    std::uint64_t commands = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((judged.load() < 5000 || commands < 5000) && std::chrono::steady_clock::now() < deadline) {
        const unsigned kind = commands % 2000 == 0 ? 99 : random() % 100;
        const float start = second(random);
        if (kind < 50) {
            audio->onPlaybackPlay(start, start + 5.0f);
        } else if (kind < 90) {
            // Within the range, a period short of its end.
            audio->onPlaybackSeek(start);
        } else {
            // Less often: each of these keeps periods from being judged while it runs.
            stopping.fetch_add(1);
            if (commands % 2000 == 0)
                upload(44100);  // now and then a conversion: each takes a while
            else if (kind < 96)
                audio->onPlaybackStop(kind % 2 ? start : -1.0f);
            else
                upload(kRate);
            // What waited for a conversion runs on a later turn of the loop, inside the fence.
            testing::finishConversion(*audio);
            audio->onPlaybackPlay(start, start + 5.0f);
            stopping.fetch_add(1);
        }
        audio->writeCallbackLog();
        // Counted before the callback may go on: periods it runs at once still count.
        const std::uint64_t at = periodsRun.load();
        issued = ++commands;
        while (periodsRun.load() == at)
            std::this_thread::yield();
    }
    done = true;
    callback.join();

    std::printf("%llu commands, %llu periods judged, %llu without the chunk\n", static_cast<unsigned long long>(commands),
                static_cast<unsigned long long>(judged.load()), static_cast<unsigned long long>(skipped.load()));
    ASSERT_GE(judged.load(), 5000u) << "the callback thread got too few slices within two minutes";
    EXPECT_EQ(skipped.load(), 0u);
}

}  // namespace
}  // namespace brisant
