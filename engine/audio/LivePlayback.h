// SPDX-License-Identifier: GPL-3.0-or-later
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

// The audio a client streams for live playback, made audible: the loop converts each client-rate
// packet to the device rate with libsamplerate (fastest sinc, the ratio nudged by the drift
// controller) and queues it in a jitter buffer; the audio callback adds what is queued into every
// output channel. Converting on the loop's side keeps the callback's share to a copy. At equal
// nominal rates the samples are queued untouched until drift has to be corrected; from then on
// the converter runs, primed with the audio queued last so the switch is seamless. When the
// stream runs dry, the few frames the converter holds back for its filter (about 20) come out
// ahead of the next packet, in order.
//
// Threads: push and flush are the loop's (flush only while no callback can run: the stream is
// stopped or not yet started); render is the audio callback's and never allocates, locks, logs
// or makes a system call. The callback hands the loop the drift correction and the wish to
// engage the converter through atomics; the accessors read atomics and may be called from any
// thread.
class LivePlayback {
public:
    // Frames of already queued audio the converter is primed with when it takes over: more than
    // the fastest sinc filter's half length.
    static constexpr std::size_t kHistoryFrames = 128;

    // capacityFrames: client frames the jitter buffer holds (at the device rate, as many more as
    // the rates differ); periodFrames: the device's frames per callback.
    LivePlayback(std::size_t channels, double clientRate, double deviceRate, std::size_t capacityFrames,
                 std::size_t periodFrames);
    ~LivePlayback();
    LivePlayback(const LivePlayback&) = delete;
    LivePlayback& operator=(const LivePlayback&) = delete;

    // Loop thread: converts and queues a packet (channels as LiveJitterBuffer::interleave maps
    // them) and writes the buffer's rate-limited log lines. Returns the client frames accepted.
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
    // Client frames queued after the last callback (the jitter buffer's device frames counted at
    // the client rate).
    std::size_t fill() const { return heldFrames.load(std::memory_order_relaxed); }
    double latencySeconds() const { return static_cast<double>(fill()) / clientRate; }
    std::uint64_t underruns() const { return buffer.underruns(); }
    // The drift correction of the converter's ratio in use (0 while it copies untouched).
    double correction() const { return currentCorrection.load(std::memory_order_relaxed); }
    // The fill (client frames) prefill waited for before the current (or last) playing run.
    std::size_t startTarget() const { return lastTarget.load(std::memory_order_relaxed); }

    const std::size_t channels;
    const double clientRate;
    const double deviceRate;
    const double nominalRatio;
    const std::size_t periodFrames;  // the device's frames per callback

private:
    std::size_t pushConverted(std::size_t frames);
    void engageConverter();
    void remember(const float* samples, std::size_t frames);
    std::size_t toClientFrames(double deviceFrames) const;
    void logOnLoop();

    LiveJitterBuffer buffer;  // device-rate frames
    DriftController drift;    // the callback's
    std::size_t startFrames = 0;  // the callback's: the prefill target of the playing run

    // Loop only.
    SRC_STATE* converter = nullptr;
    SRC_DATA conversion{};
    std::vector<float> incoming;     // the packet, with the outputs' channels
    std::vector<float> converted;    // ...at the device rate
    std::vector<float> history;      // the last kHistoryFrames frames queued untouched, a ring
    std::size_t historyNext = 0;
    std::size_t discard = 0;         // converter output still to skip after priming

    // Callback to loop.
    std::atomic<bool> engageWanted{false};
    std::atomic<double> currentCorrection{0};

    std::atomic<bool> isPrefilling{false};
    std::atomic<bool> isConverting{false};
    std::atomic<std::size_t> heldFrames{0};
    std::atomic<std::size_t> lastTarget{0};

    // Loop only: what was logged, and when.
    std::uint64_t overflowPending = 0;
    std::uint64_t underrunsLogged = 0;
    std::chrono::steady_clock::time_point lastOverflowLog{};
    std::chrono::steady_clock::time_point lastUnderrunLog{};
};

}  // namespace brisant
