// SPDX-License-Identifier: GPL-3.0-or-later
// The audio callback thread on a real JACK stream takes no page fault once it has warmed up,
// whatever runs beside it: capture, chunk playback, live playback and the "pacallback" trace. A
// fault is where a real-time thread waits for the kernel (a ring page written back to a disk
// waits for the file system).
#include "audio/AudioService.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace brisant {
namespace {

using namespace std::chrono_literals;

struct PageFaults {
    unsigned long long minor = 0;
    unsigned long long major = 0;
};

// Fields 10 and 12 of /proc/self/task/TID/stat (after the command name in parentheses).
PageFaults threadFaults(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    PageFaults faults;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    for (int field = 3; field <= 9; ++field)
        fields >> skip;
    fields >> faults.minor >> skip >> faults.major;
    return faults;
}

TEST(CallbackPageFaults, NoneAfterWarmUpWithCapturePlaybackLivePlaybackAndTraces)
{
#ifdef BRISANT_SANITIZE
    GTEST_SKIP() << "a sanitizer's shadow memory faults in by itself";
#endif
    // The rings of this process, in a runtime folder of its own.
    char folder[] = "/dev/shm/brisant-faults-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("XDG_RUNTIME_DIR", folder, 1);

    testing::JackServerProcess server(44100);
    ASSERT_TRUE(server.ready);
    testing::LogCapture logs;
    testing::freshConfig(nlohmann::json::object());
    testing::RecordingClientOut frontEnd;
    auto audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
    std::atomic<pid_t> callbackThread{0};
    std::atomic<std::uint64_t> captured{0};
    audio->captureSink = [&](const float*, unsigned long, unsigned long frames) {
        if (callbackThread.load(std::memory_order_relaxed) == 0)
            callbackThread = static_cast<pid_t>(syscall(SYS_gettid));  // once, in the test's own sink
        captured.fetch_add(frames, std::memory_order_relaxed);
        return static_cast<int>(frames);
    };
    audio->statusSink = [](bool, double, float, float) { return 0; };
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_TRUE(audio->stream.started()) << audio->statusText;

    // A minute of chunk, playing throughout; live packets every 20 ms, as a client sends them.
    std::vector<float> chunk(60 * 44100);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = 0.25f * static_cast<float>((i % 100) / 100.0);
    audio->onPlaybackUpdateBuffer(static_cast<std::int32_t>(chunk.size()), 1, 44100, chunk.data(), false);
    audio->onPlaybackPlay(0.0f, 60.0f);
    const std::vector<float> packet(2 * 882, 0.125f);
    auto run = [&](std::chrono::seconds seconds) {
        for (auto end = std::chrono::steady_clock::now() + seconds; std::chrono::steady_clock::now() < end;) {
            audio->pushLivePlayback(882, 2, 44100.0, packet.data(), true);
            audio->writeCallbackLog();
            std::this_thread::sleep_for(20ms);
        }
    };

    run(10s);
    ASSERT_NE(callbackThread.load(), 0) << "no capture reached the sink";
    const std::uint64_t capturedBefore = captured.load();
    const PageFaults before = threadFaults(callbackThread);
    run(30s);
    const PageFaults after = threadFaults(callbackThread);

    // Capture and the chunk ran meanwhile (loosely: a loaded machine slows the dummy server).
    EXPECT_GT(captured.load() - capturedBefore, 5u * 44100);
    EXPECT_TRUE(audio->player.playing());
    EXPECT_GT(audio->player.position(), 15 * 44100);
    EXPECT_EQ(after.minor - before.minor, 0u) << "minor page faults of the callback thread";
    EXPECT_EQ(after.major - before.major, 0u) << "major page faults of the callback thread";

    audio->closeStream();
    audio.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brisant
