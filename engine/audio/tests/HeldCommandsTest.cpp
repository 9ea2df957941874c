// SPDX-License-Identifier: GPL-3.0-or-later
// Playback commands that arrive while a chunk converts wait for it, but only so many: a client
// that keeps sending meanwhile neither grows the queue nor floods the log.
#include "audio/ChunkPlayer.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

namespace brisant {
namespace {

constexpr int kDeviceRate = 48000;

// Runs the loop until the conversion in flight has been swapped in; false after a minute.
bool finishConversion(const ChunkPlayer& player)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (player.conversionPending()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(HeldCommandsTest, ThreeHundredCommandsDuringOneConversionKeepTheFirst256InOrderAndWarnTwice)
{
    testing::LogCapture logs;
    AudioProfile profile;
    profile.sampleRate = kDeviceRate;
    const StatusSink noStatus;
    LevelMeters meters;
    CallbackLog callbackLog;
    ChunkPlayer player(*uv_default_loop(), profile, noStatus, meters, callbackLog);

    // Ten seconds at 44100 Hz: converted on the thread pool, finished only when the loop runs.
    const std::vector<float> chunk(10 * 44100, 0.5f);
    player.upload(static_cast<std::int32_t>(chunk.size()), 1, 44100, chunk.data(), false);
    ASSERT_TRUE(player.conversionPending());

    constexpr int kCommands = 300;
    const auto sendStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i)
        player.seek(static_cast<float>(i) / 100);
    const auto sendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sendStart).count();
    EXPECT_EQ(logs.count("onPlaybackSeek"), 0u) << "a command ran before the conversion ended";

    ASSERT_TRUE(finishConversion(player));

    // The first 256 ran, in the order sent; the last of them left the transport where it points.
    std::vector<int> ran;
    std::size_t refusedInWarnings = 0;
    std::size_t warnings = 0;
    const std::regex seekLine(R"(^info\|onPlaybackSeek, sec: ([0-9.]+)$)");
    const std::regex refusedLine(R"(^warning\|Refused (\d+) playback commands: 256 already waited for a chunk conversion$)");
    for (auto line : logs.lines()) {
        line.erase(line.find_last_not_of("\r\n") + 1);
        std::smatch match;
        if (std::regex_match(line, match, seekLine))
            ran.push_back(static_cast<int>(std::lround(std::stod(match[1]) * 100)));
        else if (std::regex_match(line, match, refusedLine)) {
            ++warnings;
            refusedInWarnings += std::stoul(match[1]);
        }
    }
    ASSERT_EQ(ran.size(), HeldCommands::kMaxCommands);
    for (std::size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i], static_cast<int>(i)) << "command " << i;
    EXPECT_NEAR(player.position(), 2.55 * kDeviceRate, 1);

    // Every refused command is counted, in one warning at the first refusal and one for the rest
    // when the conversion ends (more only when sending took over a second: one a second at most).
    EXPECT_EQ(refusedInWarnings, static_cast<std::size_t>(kCommands) - HeldCommands::kMaxCommands);
    if (sendSeconds < 1)
        EXPECT_EQ(warnings, 2u);
    else
        EXPECT_LE(warnings, 2u + static_cast<std::size_t>(sendSeconds));
    EXPECT_EQ(logs.count("warning|Refused 1 playback commands"), 1u);

    // Nothing waits any more: the next command runs at once.
    player.play(1, 2);
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(player.position(), kDeviceRate);
    player.releaseRetiredChunks();
}

}  // namespace
}  // namespace brisant
