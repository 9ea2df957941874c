// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"

#include <atomic>
#include <cstdint>

namespace brisant {

// Whether a running stream still brings audio, and when to try a stream that is not running
// again. The callback says each time it runs; the loop looks every quarter second:
// - a stream whose callbacks stopped for longer than a loaded machine ever delays them has lost
//   its device or server (silent);
// - a stream whose every callback for a second of audio had the backend fill the input with zeros
//   (input underflow) captures nothing any more although it runs (starved): PipeWire's ALSA
//   route can end up there for good under load;
// - with no stream running, the backends look for the devices again every few seconds (retry).
//
// Threads: callbackRan on the audio callback thread (relaxed atomics, nothing else); the rest on
// the loop thread.
class StreamWatch {
public:
    enum class Verdict { fine, silent, starved, retry };

    static constexpr std::uint64_t kIntervalMs = 250;
    static constexpr std::uint64_t kSilentAfterMs = 1200;
    // The first callback of a stream may take a moment longer than the ones that follow.
    static constexpr std::uint64_t kFirstCallbackWithinMs = 5000;
    static constexpr std::uint64_t kRetryIntervalMs = 3000;
    static constexpr double kStarvedAfterSeconds = 1.0;

    // Audio callback thread.
    void callbackRan(unsigned long frames, std::uint32_t flags)
    {
        callbacks.fetch_add(1, std::memory_order_relaxed);
        // An addition, so that the loop's reset at a stream's start is never overwritten.
        if (flags & kInputUnderflow)
            underflowFrames.fetch_add(frames, std::memory_order_relaxed);
        else
            underflowFrames.store(0, std::memory_order_relaxed);
    }

    // Loop thread: a stream started at nowMs; its callbacks are watched from here on.
    void streamStarted(std::uint64_t nowMs);
    // Loop thread: the next retry is a retry interval from nowMs.
    void retryLater(std::uint64_t nowMs) { nextRetryMs = nowMs + kRetryIntervalMs; }
    // Loop thread: what the stream's state calls for at nowMs. started: a stream runs; rate: its
    // sample rate; canRetry: nothing given up still holds a backend.
    Verdict look(std::uint64_t nowMs, bool started, double rate, bool canRetry);
    // Loop thread: how long the callbacks of a silent stream have been missing.
    std::uint64_t silentForMs(std::uint64_t nowMs) const { return nowMs - lastCallbackSeenMs; }

private:
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> underflowFrames{0};  // of the callbacks in a row flagged so

    // Loop thread.
    std::uint64_t watchedCallbacks = 0;
    std::uint64_t lastCallbackSeenMs = 0;
    bool firstCallbackSeen = false;
    std::uint64_t nextRetryMs = 0;
};

}  // namespace brisant
