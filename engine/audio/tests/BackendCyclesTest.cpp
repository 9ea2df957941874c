// SPDX-License-Identifier: GPL-3.0-or-later
// A backend opened and closed a hundred times leaves no thread, descriptor or memory behind: the
// JACK backend on a dummy jackd here; PortAudio's ALSA where ALSA has a device (the end-to-end
// test runs it on the PipeWire fixture's "default").
#include "audio/AudioBackends.h"
#include "audio/JackBackend.h"
#include "audio/PortAudioBackend.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <filesystem>

namespace brisant {
namespace {

using testing::JackServerProcess;

struct Usage {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t heapKiB = 0;  // allocated, over every malloc arena
};

Usage usage()
{
    Usage now;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++now.threads;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++now.descriptors;
    // Not the resident size: each new thread may get a malloc arena of its own, which stays
    // mapped; what is allocated and not freed is the leak.
    const struct mallinfo2 heap = mallinfo2();
    now.heapKiB = (heap.uordblks + heap.hblkhd) / 1024;
    return now;
}

void countCallback(const float*, float* output, unsigned long frames, const CallbackTime&, std::uint32_t, void* user)
{
    static_cast<std::atomic<std::uint64_t>*>(user)->fetch_add(frames);
    (void)output;
}

// Opens, starts (until the callback ran), stops and closes a duplex stream on the backend's
// default devices `cycles` times.
void cycle(AudioBackend& backend, int cycles)
{
    StreamRequest request;
    request.inputDevice = backend.defaultInputDevice();
    request.inputChannels = 1;
    request.outputDevice = backend.defaultOutputDevice();
    request.outputChannels = 2;
    request.sampleRate = 44100;
    request.framesPerBuffer = 512;
    request.inputLatency = request.outputLatency = 0.04;
    for (int i = 0; i < cycles; ++i) {
        std::atomic<std::uint64_t> frames{0};
        std::string error;
        auto stream = backend.open(request, &countCallback, &frames, [](const std::string&) {}, error);
        ASSERT_NE(stream, nullptr) << error;
        ASSERT_TRUE(stream->start(error)) << error;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (frames.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(frames.load(), 0u) << "cycle " << i;
        stream->stop();
        stream.reset();
    }
}

void expectNoGrowth(AudioBackend& backend)
{
    cycle(backend, 5);  // the libraries' own one-time allocations and threads
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Usage before = usage();
    cycle(backend, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Usage after = usage();
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.descriptors, before.descriptors);
    // A leak of one period's buffers per cycle (6 KiB at 512 frames and three channels) would be
    // 600 KiB. A sanitizer's allocator is not malloc's: no figure there.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after.heapKiB, before.heapKiB + 256) << before.heapKiB << " KiB allocated before";
#endif
    std::printf("threads %zu -> %zu, descriptors %zu -> %zu, allocated %zu -> %zu KiB\n", before.threads, after.threads,
                before.descriptors, after.descriptors, before.heapKiB, after.heapKiB);
}

TEST(BackendCycles, JackBackendLeavesNothingBehind)
{
    JackServerProcess server(44100);
    ASSERT_TRUE(server.ready);
    JackBackend backend(std::make_shared<JackClientNames>());
    ASSERT_TRUE(backend.refresh());
    ASSERT_GE(backend.defaultInputDevice(), 0);
    EXPECT_EQ(backend.devices()[static_cast<std::size_t>(backend.defaultInputDevice())].name, "system");
    expectNoGrowth(backend);
}

TEST(BackendCycles, PortAudioAlsaLeavesNothingBehind)
{
    auto library = std::make_shared<PortAudioLibrary>();
    PortAudioBackend backend(library, paALSA, true);
    if (!backend.refresh() || backend.defaultInputDevice() < 0 || backend.defaultOutputDevice() < 0)
        GTEST_SKIP() << "ALSA has no duplex device here";
    expectNoGrowth(backend);
}

}  // namespace
}  // namespace brisant
