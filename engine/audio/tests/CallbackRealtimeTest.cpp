// SPDX-License-Identifier: GPL-3.0-or-later
// The audio callback through every branch (capture blocks, chunk playback and its end, the
// input status flags, monitoring, meters, a missing user data) while this
// executable's own malloc, pthread_mutex_lock and write count the calls the calling thread makes:
// the callback must make none. Only this test binary interposes them.
#include "audio/AudioService.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

thread_local bool watching = false;
std::atomic<int> mallocCalls{0};
std::atomic<int> lockCalls{0};
std::atomic<int> writeCalls{0};

}  // namespace

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
ssize_t __write(int fd, const void* data, std::size_t size);

void* malloc(std::size_t size)
{
    if (watching)
        mallocCalls.fetch_add(1);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    if (watching)
        mallocCalls.fetch_add(1);
    return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size)
{
    if (watching)
        mallocCalls.fetch_add(1);
    return __libc_realloc(memory, size);
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (watching)
        lockCalls.fetch_add(1);
    return real(mutex);
}

ssize_t write(int fd, const void* data, std::size_t size)
{
    if (watching)
        writeCalls.fetch_add(1);
    return __write(fd, data, size);
}

}  // extern "C"

namespace brisant {
namespace {

class CallbackRealtimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("JACK_NO_START_SERVER", "1", 1);
        testing::freshConfig(nlohmann::json::object());
        audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
        // The stream state openStream leaves, without a device: 2 inputs (the second captured) at
        // 48000 Hz, 2 outputs, 512 frames.
        audio->profile.sampleRate = 48000;
        audio->stream.inputChannels = 2;
        audio->stream.outputChannels = 2;
        audio->stream.inputChannelIndex = 1;
        audio->stream.sampleRate = 48000;
        audio->stream.captureBlock.resize(1, 512);
        audio->stream.captureResampler = std::make_unique<StreamResampler>(1, 48000, 512, 44100.0, 512);
        audio->stream.playbackResampler = std::make_unique<LivePlayback>(2, 44100.0, 48000, 80 * 512, 512);
        audio->captureSink = [this](const float*, unsigned long, unsigned long frames) {
            captured += frames;
            return static_cast<int>(frames);
        };
        audio->statusSink = [this](bool, double, float, float) { return ++reports; };
        for (std::size_t i = 0; i < 512; ++i)
            input[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    }

    // One callback watched, with the counts it left.
    void watchedCallback(std::uint32_t flags, void* userData)
    {
        CallbackTime time{1.0, 2.0, 3.0};
        mallocCalls = lockCalls = writeCalls = 0;
        watching = true;
        AudioService::streamCallback(input.data(), output.data(), 512, time, flags, userData);
        watching = false;
        EXPECT_EQ(mallocCalls.load(), 0) << "allocations";
        EXPECT_EQ(lockCalls.load(), 0) << "blocking locks";
        EXPECT_EQ(writeCalls.load(), 0) << "writes";
    }

    testing::LogCapture logs;
    testing::RecordingClientOut frontEnd;
    std::unique_ptr<AudioService> audio;
    std::vector<float> input = std::vector<float>(2 * 512, 0.0f);
    std::vector<float> output = std::vector<float>(2 * 512, 0.0f);
    std::uint64_t captured = 0;
    int reports = 0;
};

TEST_F(CallbackRealtimeTest, EveryBranchRunsWithoutAllocatingLockingOrWriting)
{
    std::vector<float> chunk(48000, 0.25f);
    audio->onPlaybackUpdateBuffer(48000, 1, 48000, chunk.data(), false);
    audio->stream.monitorEnabled = true;
    audio->onPlaybackPlay(0.0f, 2000.0f / 48000.0f);  // ends inside the fourth callback, after 464 frames

    // Live playback once the chunk has ended: a packet to prefill with, then enough to play for
    // a while through the converter and run dry.
    const std::vector<float> packet(2 * 882, 0.5f);
    const std::uint32_t flags[] = {0, kInputOverflow, kInputUnderflow, kInputOverflow | kInputUnderflow};
    for (int callback = 0; callback < 40; ++callback) {
        SCOPED_TRACE(callback);
        for (int packets = callback == 6 ? 1 : callback == 8 ? 9 : 0; packets > 0; --packets)
            audio->pushLivePlayback(882, 2, 44100.0, packet.data(), true);
        watchedCallback(flags[callback % 4], audio.get());
    }
    EXPECT_EQ(audio->stream.playbackResampler->underruns(), 1u);
    EXPECT_EQ(audio->stream.playbackResampler->fill(), 0u);
    watchedCallback(0, nullptr);

    // Every branch ran: blocks went out, the chunk played and ended, the meters moved, and the
    // lines the callback recorded are written now, from the loop's side.
    EXPECT_GT(captured, 30u * 512);
    EXPECT_GT(reports, 4);
    EXPECT_GT(audio->meters.inputPeak.load(), 0.8f);
    EXPECT_GT(audio->meters.outputPeak[1].load(), 0.8f);
    EXPECT_FALSE(logs.contains("Portaudio stream is"));
    audio->writeCallbackLog();
    // 20 of each, throttled to the first line until a second has passed.
    EXPECT_EQ(logs.count("warning|Portaudio stream is overflowing ..."), 1u);
    EXPECT_EQ(logs.count("warning|Portaudio stream is underflowing ..."), 1u);
    EXPECT_EQ(logs.count("info|Chunk Playback Ended at 2000"), 1u);
    EXPECT_EQ(logs.count("trace|  Get 464 frames, Current latency: 0"), 1u);
    EXPECT_EQ(logs.count("critical|Failed Assertion - instance != nullptr"), 1u);
}

TEST_F(CallbackRealtimeTest, LivePlaybackTakingOverFromPassThroughNeitherAllocatesNorLocks)
{
    // At equal rates the converter takes over once the client's clock runs fast enough (here 0.3 %)
    // to move the fill; every callback before and after is watched.
    audio->stream.playbackResampler = std::make_unique<LivePlayback>(2, 44100.0, 44100, 80 * 512, 512);
    audio->stream.sampleRate = 44100;
    const std::vector<float> packet(2 * 882, 0.5f);
    double sent = 0;
    int callback = 0;
    for (; callback < 2000 && !audio->stream.playbackResampler->converting(); ++callback) {
        for (; sent < (callback + 1) * 512 * 1.003; sent += 882)
            audio->pushLivePlayback(882, 2, 44100.0, packet.data(), true);
        watchedCallback(0, audio.get());
    }
    ASSERT_TRUE(audio->stream.playbackResampler->converting());
    for (const int last = callback + 100; callback < last; ++callback) {
        for (; sent < (callback + 1) * 512 * 1.003; sent += 882)
            audio->pushLivePlayback(882, 2, 44100.0, packet.data(), true);
        watchedCallback(0, audio.get());
    }
    EXPECT_EQ(audio->stream.playbackResampler->underruns(), 0u);
    EXPECT_LT(audio->stream.playbackResampler->correction(), 0.0);
}

}  // namespace
}  // namespace brisant
