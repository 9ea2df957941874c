// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/LiveJitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace brisant {

namespace {

// Channel c of a frame of the client's packet; channels the source lacks repeat its first.
float sourceSample(const float* samples, std::size_t frames, std::size_t sourceChannels, bool interleaved,
                   std::size_t frame, std::size_t c)
{
    // With two interleaved channels, frame 3 of channel 1 is samples[7]; in planar data of 480
    // frames it is samples[483].
    const std::size_t source = c < sourceChannels ? c : 0;
    return interleaved ? samples[frame * sourceChannels + source] : samples[source * frames + frame];
}

}  // namespace

LiveJitterBuffer::LiveJitterBuffer(std::size_t channels, std::size_t capacityFrames, double rate)
    : channels(channels),
      capacity(capacityFrames),
      tickFrames(static_cast<std::size_t>(std::lround(rate * 0.02))),
      secondFrames(static_cast<std::size_t>(std::lround(rate))),
      storage(channels * capacityFrames)
{
}

void LiveJitterBuffer::interleave(const float* samples, std::size_t frames, std::size_t sourceChannels,
                                  bool interleaved, std::size_t channels, float* out)
{
    for (std::size_t frame = 0; frame < frames; ++frame)
        for (std::size_t c = 0; c < channels; ++c)
            out[frame * channels + c] = sourceSample(samples, frames, sourceChannels, interleaved, frame, c);
}

std::size_t LiveJitterBuffer::push(const float* samples, std::size_t frames, std::size_t sourceChannels, bool interleaved)
{
    // The zero capacity check must come before the modulo below.
    if (!samples || frames == 0 || sourceChannels == 0 || capacity == 0)
        return 0;
    // The packet's full length counts, even if part of it is cut below, since the target follows
    // what the client sends. A plain load and store is enough with one producer.
    if (frames > largestPacket.load(std::memory_order_relaxed))
        largestPacket.store(frames, std::memory_order_relaxed);
    const std::uint64_t at = written.load(std::memory_order_relaxed);
    // The acquire pairs with the release in consume, so a slot is overwritten only after the
    // callback has finished with it. Positions only grow, which makes their difference the fill:
    // written 2300 and read 1500 hold 800 frames, leaving 200 free in a ring of 1000.
    const std::size_t held = static_cast<std::size_t>(at - read.load(std::memory_order_acquire));
    const std::size_t accepted = std::min(frames, capacity - held);
    overflowFrames += frames - accepted;

    std::size_t slot = static_cast<std::size_t>(at % capacity);
    for (std::size_t frame = 0; frame < accepted; ++frame) {
        float* target = storage.data() + slot * channels;
        for (std::size_t c = 0; c < channels; ++c)
            target[c] = sourceSample(samples, frames, sourceChannels, interleaved, frame, c);
        if (++slot == capacity)
            slot = 0;
    }
    // Published after the samples are in place; stored earlier, the callback could read frames not
    // yet written.
    written.store(at + accepted, std::memory_order_release);
    return accepted;
}

std::uint64_t LiveJitterBuffer::takeOverflowFrames() { return std::exchange(overflowFrames, 0); }

std::size_t LiveJitterBuffer::available() const
{
    return static_cast<std::size_t>(written.load(std::memory_order_acquire) - read.load(std::memory_order_relaxed));
}

const float* LiveJitterBuffer::readable(std::size_t& frames) const
{
    const std::uint64_t from = read.load(std::memory_order_relaxed);
    const std::size_t slot = static_cast<std::size_t>(from % capacity);
    // A span stops at the end of the storage, so held frames that wrap take two rounds of readable
    // and consume: with capacity 1000, read at 900 and 300 held, the first gives 100 and the
    // second 200.
    frames = std::min(available(), capacity - slot);
    return storage.data() + slot * channels;
}

void LiveJitterBuffer::consume(std::size_t frames)
{
    // The clamp keeps read from passing written, which would make the unsigned difference huge.
    read.store(read.load(std::memory_order_relaxed) + std::min(frames, available()), std::memory_order_release);
}

std::size_t LiveJitterBuffer::target(std::size_t periodFrames) const
{
    const std::size_t packet = std::max(largestPacket.load(std::memory_order_relaxed), tickFrames);
    // A buffer too small for that waits no longer than until it is three quarters full: packets
    // cut at the capacity would otherwise never let it start.
    const std::size_t margin = (1 + lateTicks.load(std::memory_order_relaxed)) * tickFrames;
    // With packets and ticks of 960, a period of 480 and no late restarts this is 960 + 960 + 480
    // = 2400 frames; each late restart adds 960.
    return std::min(packet + margin + periodFrames, capacity - capacity / 4);
}

bool LiveJitterBuffer::tryStart(std::size_t heldFrames, std::size_t periodFrames)
{
    if (isPlaying.load(std::memory_order_relaxed))
        return true;
    // Counted before the empty check, so that callbacks finding nothing also add to the length of
    // the gap.
    waitedFrames += periodFrames;
    if (heldFrames == 0)
        return false;
    // Judged once per underrun, in the first callback that finds frames again. It comes before the
    // target check, so the extra tick already applies to this prefill.
    if (ranDry) {
        lateResume = waitedFrames < secondFrames;
        if (lateResume)
            lateTicks.store(std::min(lateTicks.load(std::memory_order_relaxed) + 1, kMaxExtraTicks), std::memory_order_relaxed);
    }
    ranDry = false;
    if (heldFrames < target(periodFrames))
        return false;
    isPlaying.store(true, std::memory_order_relaxed);
    return true;
}

void LiveJitterBuffer::markUnderrun()
{
    isPlaying.store(false, std::memory_order_relaxed);
    underrunCount.fetch_add(1, std::memory_order_relaxed);
    ranDry = true;
    waitedFrames = 0;
}

void LiveJitterBuffer::clear()
{
    // Catching up with written empties the ring without restarting either position.
    read.store(written.load(std::memory_order_relaxed), std::memory_order_relaxed);
    largestPacket.store(0, std::memory_order_relaxed);
    lateTicks.store(0, std::memory_order_relaxed);
    isPlaying.store(false, std::memory_order_relaxed);
    ranDry = false;
    lateResume = false;
}

}  // namespace brisant
