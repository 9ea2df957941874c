// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/StreamWatch.h"

namespace brisant {

void StreamWatch::streamStarted(std::uint64_t nowMs)
{
    // The callback counter runs on across streams, so its present value becomes the baseline.
    watchedCallbacks = callbacks.load(std::memory_order_relaxed);
    underflowFrames.store(0, std::memory_order_relaxed);
    lastCallbackSeenMs = nowMs;
    firstCallbackSeen = false;
}

StreamWatch::Verdict StreamWatch::look(std::uint64_t nowMs, bool started, double rate, bool canRetry)
{
    // Retry is returned on each look until retryLater moves nextRetryMs on.
    if (!started)
        return nowMs >= nextRetryMs && canRetry ? Verdict::retry : Verdict::fine;
    const std::uint64_t seen = callbacks.load(std::memory_order_relaxed);
    // Last seen at 10000, a stream is silent from 11200, or from 15000 while its first callback is
    // still awaited.
    if (seen == watchedCallbacks)
        return nowMs - lastCallbackSeenMs < (firstCallbackSeen ? kSilentAfterMs : kFirstCallbackWithinMs) ? Verdict::fine
                                                                                                          : Verdict::silent;
    firstCallbackSeen = true;
    watchedCallbacks = seen;
    lastCallbackSeenMs = nowMs;
    const auto underflowing = static_cast<double>(underflowFrames.load(std::memory_order_relaxed));
    // At 48000 Hz this takes 48000 underflow frames in a row; one clean callback restarts the
    // count. Without the rate check, a rate of 0 would always read as starved.
    return rate > 0 && underflowing >= rate * kStarvedAfterSeconds ? Verdict::starved : Verdict::fine;
}

}  // namespace brisant
