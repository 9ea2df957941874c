// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PipeWireBackend.h"

#include "audio/tests/PipeWireTestServer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace brisant {
namespace {

using testing::PipeWireTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the callback saw, kept without allocating: every call's frame count and input peak.
struct Probe {
    static constexpr std::size_t kCalls = 4096;
    std::atomic<std::size_t> calls{0};
    std::atomic<unsigned long> largest{0};
    std::array<float, kCalls> inputPeaks{};
    std::array<unsigned long, kCalls> frames{};
    std::uint32_t inChannels = 0;
    std::uint32_t outChannels = 0;
    double rate = PipeWireTestServer::kRate;
    double phase = 0;
    std::atomic<bool> sawInput{false};
    std::atomic<bool> sawOutput{false};

    static void callback(const float* input, float* output, unsigned long count, const CallbackTime&, std::uint32_t,
                         void* user)
    {
        auto* self = static_cast<Probe*>(user);
        const std::size_t call = self->calls.load(std::memory_order_relaxed);
        float peak = -1;  // no input side
        if (input != nullptr) {
            peak = 0;
            for (unsigned long i = 0; i < count * self->inChannels; ++i)
                peak = std::max(peak, std::fabs(input[i]));
        }
        if (output != nullptr)
            for (unsigned long f = 0; f < count; ++f) {
                const auto value = static_cast<float>(0.5 * std::sin(self->phase));
                self->phase += 2 * M_PI * 440.0 / self->rate;
                for (std::uint32_t c = 0; c < self->outChannels; ++c)
                    output[f * self->outChannels + c] = value;
            }
        self->sawInput.store(input != nullptr, std::memory_order_relaxed);
        self->sawOutput.store(output != nullptr, std::memory_order_relaxed);
        if (call < kCalls) {
            self->inputPeaks[call] = peak;
            self->frames[call] = count;
        }
        if (count > self->largest.load(std::memory_order_relaxed))
            self->largest.store(count, std::memory_order_relaxed);
        self->calls.store(call + 1, std::memory_order_release);
    }
};

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!predicate()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class PipeWireBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PipeWireTestServer::available())
            GTEST_SKIP() << "PipeWire is not installed";
        server = std::make_unique<PipeWireTestServer>();
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(backend.refresh());
    }

    std::int32_t find(const std::string& name) const
    {
        const auto& devices = backend.devices();
        const auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.name == name; });
        return found == devices.end() ? -1 : static_cast<std::int32_t>(found - devices.begin());
    }

    // A duplex stream from the test source (probe.inChannels) to the test sink (probe.outChannels).
    std::unique_ptr<BackendStream> openDuplex(Probe& probe, std::uint32_t frames, StreamLost lost = {})
    {
        StreamRequest request;
        request.inputDevice = probe.inChannels > 0 ? find(PipeWireTestServer::kSource) : -1;
        request.inputChannels = static_cast<std::int32_t>(probe.inChannels);
        request.outputDevice = probe.outChannels > 0 ? find(PipeWireTestServer::kSink) : -1;
        request.outputChannels = static_cast<std::int32_t>(probe.outChannels);
        request.sampleRate = probe.rate;
        request.framesPerBuffer = frames;
        std::string error;
        auto stream = backend.open(request, &Probe::callback, &probe, std::move(lost), error);
        EXPECT_NE(stream, nullptr) << error;
        if (stream) {
            EXPECT_TRUE(stream->start(error)) << error;
        }
        return stream;
    }

    std::unique_ptr<PipeWireTestServer> server;
    PipeWireBackend backend;
};

TEST_F(PipeWireBackendTest, ListsTheServersNodesWithTheirChannelsAndDefaults)
{
    EXPECT_EQ(backend.hostApiName(), "PipeWire");
    EXPECT_EQ(backend.hostApiType(), 100);
    const std::int32_t sink = find(PipeWireTestServer::kSink);
    const std::int32_t source = find(PipeWireTestServer::kSource);
    const auto& devices = backend.devices();
    ASSERT_GE(sink, 0);
    ASSERT_GE(source, 0);
    EXPECT_EQ(devices[static_cast<std::size_t>(sink)].description, "Brisant Test Sink");
    EXPECT_EQ(devices[static_cast<std::size_t>(sink)].maxOutputChannels, 2);
    EXPECT_EQ(devices[static_cast<std::size_t>(sink)].maxInputChannels, 0);  // its monitor is no device
    EXPECT_EQ(devices[static_cast<std::size_t>(source)].maxInputChannels, 2);
    EXPECT_EQ(devices[static_cast<std::size_t>(source)].maxOutputChannels, 0);
    EXPECT_EQ(backend.defaultOutputDevice(), sink);
    EXPECT_EQ(backend.defaultInputDevice(), source);
    for (const auto& device : devices)
        EXPECT_EQ(device.name.rfind("brisant-", 0), 0u) << "not a device: " << device.name;

    // Channels the device lacks, or a device that is not listed, open nothing.
    std::string error;
    StreamRequest request;
    request.outputDevice = sink;
    request.outputChannels = 3;
    EXPECT_EQ(backend.open(request, &Probe::callback, nullptr, {}, error), nullptr);
    request.outputDevice = static_cast<std::int32_t>(devices.size());
    request.outputChannels = 2;
    EXPECT_EQ(backend.open(request, &Probe::callback, nullptr, {}, error), nullptr);
    EXPECT_EQ(error, "Invalid device");

    server->kill();
    const auto began = Clock::now();
    EXPECT_FALSE(backend.refresh());
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_TRUE(backend.devices().empty());
    EXPECT_EQ(backend.defaultInputDevice(), -1);
}

struct Period {
    std::uint32_t frames;
    double rate;
};

class PipeWirePeriodTest : public PipeWireBackendTest, public ::testing::WithParamInterface<Period> {};

// The fed sine reaches every callback's input and the callback's sine reaches the sink's monitor
// without an all-zero period, whatever the graph's quantum is cut into; at a rate other than the
// graph's, through PipeWire's conversion.
TEST_P(PipeWirePeriodTest, RecordsTheFedSignalAndPlaysToTheSinkWithoutAnEmptyPeriod)
{
    const std::uint32_t frames = GetParam().frames;
    ASSERT_TRUE(server->feed(1000, 0.5));
    ASSERT_TRUE(server->record());
    Probe probe;
    probe.inChannels = 1;
    probe.outChannels = 2;
    probe.rate = GetParam().rate;
    auto stream = openDuplex(probe, frames);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->format().framesPerBuffer, frames);
    EXPECT_EQ(stream->format().sampleRate, probe.rate);
    // Three seconds of audio, the first one start-up (links made, the feeder's own start); a
    // callback has at most a period.
    const std::size_t perSecond = static_cast<std::size_t>(probe.rate) / frames;
    ASSERT_TRUE(waitUntil([&] { return probe.calls.load() >= 4 * perSecond; }, 20s)) << probe.calls.load();
    const std::vector<float> played = server->stopRecording();
    stream.reset();

    EXPECT_LE(probe.largest.load(), frames);
    std::size_t empty = 0;
    for (std::size_t call = perSecond; call < 4 * perSecond; ++call)
        empty += probe.inputPeaks[call] == 0.0f ? 1 : 0;
    // Not one is lost on a quiet machine; a graph without real-time scheduling on a loaded one
    // drops the odd cycle (1 of 561 seen while a build ran), which no test may hold against the
    // backend. A fault of the backend's (the sides' order, a stride, a FIFO that drifts) costs far
    // more.
    const std::size_t tolerated = 3 * perSecond / 100;
    std::printf("%zu empty input periods of %zu\n", empty, 3 * perSecond);
    EXPECT_LE(empty, tolerated) << "of " << 3 * perSecond << " input periods";
    EXPECT_GT(*std::max_element(probe.inputPeaks.begin() + perSecond, probe.inputPeaks.begin() + 4 * perSecond), 0.2f);

    // The monitor's recording from the first sound on, in the stream's periods, but its last
    // half second (the recorder may outlast the stream by a little).
    const std::size_t stereoPeriod = 2 * frames;
    const auto first = std::find_if(played.begin(), played.end(), [](float s) { return std::fabs(s) > 0.01f; });
    ASSERT_NE(first, played.end()) << "the sink's monitor heard nothing";
    const auto from = static_cast<std::size_t>(first - played.begin());
    const std::size_t until = played.size() > from + PipeWireTestServer::kRate ? played.size() - PipeWireTestServer::kRate : from;
    ASSERT_GT(until - from, static_cast<std::size_t>(PipeWireTestServer::kRate)) << "the recording is too short";
    std::size_t silent = 0;
    for (std::size_t at = from; at + stereoPeriod <= until; at += stereoPeriod)
        silent += std::all_of(played.begin() + static_cast<std::ptrdiff_t>(at),
                              played.begin() + static_cast<std::ptrdiff_t>(at + stereoPeriod),
                              [](float s) { return s == 0.0f; })
                      ? 1
                      : 0;
    std::printf("%zu silent periods at the sink's monitor of %zu\n", silent, (until - from) / stereoPeriod);
    EXPECT_LE(silent, (until - from) / stereoPeriod / 100);
}

INSTANTIATE_TEST_SUITE_P(Periods, PipeWirePeriodTest,
                         ::testing::Values(Period{256, 48000}, Period{512, 48000}, Period{512, 44100}),
                         [](const auto& info) {
                             return std::to_string(info.param.frames) + "At" + std::to_string(static_cast<int>(info.param.rate));
                         });

// A stream with one side calls the callback from that side alone.
TEST_F(PipeWireBackendTest, OneSidedStreamsRunTheirCallback)
{
    ASSERT_TRUE(server->feed(1000, 0.5));
    for (const auto& [in, out] : {std::pair{1u, 0u}, std::pair{0u, 2u}}) {
        Probe probe;
        probe.inChannels = in;
        probe.outChannels = out;
        auto stream = openDuplex(probe, 256);
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(waitUntil([&] { return probe.calls.load() > 200; }, 10s)) << in << " in, " << out << " out";
        stream->stop();
        EXPECT_EQ(probe.sawInput.load(), in > 0);
        EXPECT_EQ(probe.sawOutput.load(), out > 0);
        if (in > 0) {
            EXPECT_GT(probe.inputPeaks[199], 0.2f);
        }
    }
}

// The server dies under a running stream: the loss is told once, closing does not wait for the
// dead server, and after a restart a new stream of the same backend runs.
TEST_F(PipeWireBackendTest, ServerDeathIsToldOnceAndAStreamRunsAfterTheRestart)
{
    Probe probe;
    probe.inChannels = 1;
    probe.outChannels = 2;
    std::atomic<int> lost{0};
    auto stream = openDuplex(probe, 512, [&](const std::string&) { ++lost; });
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitUntil([&] { return probe.calls.load() > 20; }, 10s));
    server->kill();
    EXPECT_TRUE(waitUntil([&] { return lost.load() > 0; }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(lost.load(), 1);
    const auto began = Clock::now();
    stream.reset();
    EXPECT_LT(Clock::now() - began, 2s);

    ASSERT_TRUE(server->start());
    ASSERT_TRUE(backend.refresh());
    Probe again;
    again.inChannels = 1;
    again.outChannels = 2;
    auto next = openDuplex(again, 512);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(waitUntil([&] { return again.calls.load() > 20; }, 10s)) << again.calls.load();
}

// A frozen server runs no callback, and stop and close return while it is still frozen.
TEST_F(PipeWireBackendTest, FrozenServerRunsNoCallbackAndDoesNotHoldTheClose)
{
    Probe probe;
    probe.inChannels = 1;
    probe.outChannels = 2;
    auto stream = openDuplex(probe, 512);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitUntil([&] { return probe.calls.load() > 20; }, 10s));
    server->freeze();
    std::this_thread::sleep_for(200ms);  // a cycle already signalled may still run
    const std::size_t before = probe.calls.load();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(probe.calls.load(), before);
    auto began = Clock::now();
    stream->stop();
    EXPECT_LT(Clock::now() - began, 2s);
    began = Clock::now();
    stream.reset();
    EXPECT_LT(Clock::now() - began, 2s);
    server->thaw();
}

std::size_t entries(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

std::size_t residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// Allocated and not freed, over every malloc arena: the resident size also counts the arenas new
// threads get, which stay mapped.
std::size_t allocatedKiB()
{
    const struct mallinfo2 heap = mallinfo2();
    return (heap.uordblks + heap.hblkhd) / 1024;
}

// Open, start, run and close leave nothing behind: threads, descriptors and memory stay level.
TEST_F(PipeWireBackendTest, HundredOpenCloseCyclesLeaveNothingBehind)
{
    const auto cycle = [&] {
        ASSERT_TRUE(backend.refresh());
        Probe probe;
        probe.inChannels = 1;
        probe.outChannels = 2;
        auto stream = openDuplex(probe, 256);
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(waitUntil([&] { return probe.calls.load() > 0; }, 5s));
        stream->stop();
    };
    for (int i = 0; i < 5; ++i)
        cycle();  // PipeWire's own one-time set-up (plugins loaded, caches)
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t descriptors = entries("/proc/self/fd");
    const std::size_t resident = residentKiB();
    const std::size_t allocated = allocatedKiB();
    for (int i = 0; i < 100; ++i)
        cycle();
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_EQ(entries("/proc/self/fd"), descriptors);
    std::printf("resident %zu -> %zu KiB, allocated %zu -> %zu KiB\n", resident, residentKiB(), allocated,
                allocatedKiB());
    // A stream's capture buffers alone are 192 KiB: a leak of anything per cycle shows. A
    // sanitizer's allocator is not malloc's: no memory figure there.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(allocatedKiB(), allocated + 512) << "KiB allocated, from " << allocated;
#endif
}

}  // namespace
}  // namespace brisant
