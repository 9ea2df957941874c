#pragma once

#include "audio/DriftController.h"
#include "audio/LiveJitterBuffer.h"

#include <samplerate.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisant {

// The audio a client streams for live playback, made audible: the loop pushes client-rate
// packets into a jitter buffer, and the audio callback converts them to the device rate with
// libsamplerate (fastest sinc, the ratio nudged by the drift controller) and adds them into every
// output channel. At equal nominal rates it copies the samples untouched until drift has to be
// corrected; from then on the converter runs, primed with the audio already played so the
// switch is seamless.
//
// Threads: push is the loop's; render is the audio callback's and never allocates, locks, logs
// or makes a system call; flush runs only while no callback can run (the stream is stopped or
// not yet started). The accessors below the callback's section read atomics and may be called
// from any thread.
class LivePlayback {
public:
    // Frames of already played audio the converter is primed with when it takes over: more than
    // the fastest sinc filter's half length.
    static constexpr std::size_t kHistoryFrames = 128;

    // capacityFrames: client frames the jitter buffer holds; periodFrames: the device's
    // frames per callback.
    LivePlayback(std::size_t channels, double clientRate, double deviceRate, std::size_t capacityFrames,
                 std::size_t periodFrames);
    ~LivePlayback();
    LivePlayback(const LivePlayback&) = delete;
    LivePlayback& operator=(const LivePlayback&) = delete;

    // Loop thread: queues a packet (see LiveJitterBuffer::push) and writes the buffer's
    // rate-limited log lines. Returns the frames accepted.
    std::size_t push(const float* samples, std::size_t frames, std::size_t sourceChannels, bool interleaved);
    // No callback running: drops everything buffered; the next audio prefills again.
    void flush();

    // Audio callback: adds the live audio of the next frames device frames into output
    // (channels interleaved). Returns the frames that carried live audio (all of them while it
    // plays, the rest up to running dry in the callback that runs dry, 0 while prefilling).
    std::size_t render(float* output, std::size_t frames);

    // Client frames buffered and waiting, but fewer than the target.
    bool prefilling() const { return isPrefilling.load(std::memory_order_relaxed); }
    bool converting() const { return isConverting.load(std::memory_order_relaxed); }
    // Client frames held after the last callback (jitter buffer and converter).
    std::size_t fill() const { return heldFrames.load(std::memory_order_relaxed); }
    double latencySeconds() const { return static_cast<double>(fill()) / clientRate; }
    std::uint64_t underruns() const { return buffer.underruns(); }
    // The drift correction of the converter's ratio in use (0 while it copies untouched).
    double correction() const { return currentCorrection.load(std::memory_order_relaxed); }
    // The fill prefill waited for before the current (or last) playing run.
    std::size_t startTarget() const { return lastTarget.load(std::memory_order_relaxed); }

    const std::size_t channels;
    const double clientRate;
    const double deviceRate;
    const double nominalRatio;
    // The device period in client frames.
    const std::size_t clientPeriodFrames;

private:
    std::size_t passThrough(float* output, std::size_t frames);
    std::size_t convert(float* output, std::size_t frames);
    std::size_t drainConverter(float* output, std::size_t frames);
    void engageConverter();
    void resetConverter();
    void remember(const float* samples, std::size_t frames);
    double converterHeld() const;
    void logOnLoop();

    LiveJitterBuffer buffer;
    DriftController drift;
    SRC_STATE* converter = nullptr;
    SRC_DATA conversion{};
    std::vector<float> scratch;      // converter output before it is mixed
    std::size_t scratchFrames = 0;
    std::vector<float> history;      // the last kHistoryFrames frames played, a ring
    std::size_t historyNext = 0;
    double inputUsed = 0;            // client frames the converter took since its reset
    double outputTime = 0;           // client frames' worth of audio it has put out since then
    std::size_t discard = 0;         // converter output still to skip after priming

    std::atomic<bool> isPrefilling{false};
    std::atomic<bool> isConverting{false};
    std::atomic<std::size_t> heldFrames{0};
    std::atomic<std::size_t> lastTarget{0};
    std::atomic<double> currentCorrection{0};

    // Loop only: what was logged, and when.
    std::uint64_t overflowPending = 0;
    std::uint64_t underrunsLogged = 0;
    std::chrono::steady_clock::time_point lastOverflowLog{};
    std::chrono::steady_clock::time_point lastUnderrunLog{};
};

}  // namespace brisant
