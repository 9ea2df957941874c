// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/CaptureRing.h"

#include <algorithm>
#include <cstring>

namespace brisant {

// Moves mono samples from one pushing thread to one popping thread without a lock. Each side
// stores its own index with release after copying the samples, and the other side loads it with
// acquire, so a frame is not read before it is written nor overwritten before it is read. Both
// indexes stay below capacity, which must not be zero, and equal indexes mean empty.
CaptureRing::CaptureRing(std::uint64_t capacity) : capacity(capacity), storage(capacity * channels, 0.0f) {}

int CaptureRing::push(const float* samples, unsigned long sourceChannels, unsigned long frames)
{
    if (samples == nullptr || sourceChannels == 0)
        return 0;
    const std::uint64_t write = writeIndex.load(std::memory_order_relaxed);
    const std::uint64_t read = readIndex.load(std::memory_order_acquire);
    const std::uint64_t free = capacity - (capacity + write - read) % capacity;
    // With capacity 16, write 14 and read 10, 4 frames are held, 12 are free and 8 usable; pushing
    // 6 puts 2 at the end and 4 at the start.
    const std::uint64_t usable = free < kHeadroom ? 0 : free - kHeadroom;
    const std::uint64_t n = std::min<std::uint64_t>(usable, frames);

    const std::uint64_t first = std::min(n, capacity - write);
    if (sourceChannels == 1) {
        std::memcpy(storage.data() + write, samples, first * sizeof(float));
        std::memcpy(storage.data(), samples + first, (n - first) * sizeof(float));
    } else {
        for (std::uint64_t i = 0; i < n; ++i)
            storage[(write + i) % capacity] = samples[i * sourceChannels];
    }
    writeIndex.store((write + n) % capacity, std::memory_order_release);
    return static_cast<int>(n);
}

std::uint64_t CaptureRing::pop(float* out, std::uint64_t maxFrames)
{
    const std::uint64_t read = readIndex.load(std::memory_order_relaxed);
    const std::uint64_t write = writeIndex.load(std::memory_order_acquire);
    const std::uint64_t n = std::min((capacity + write - read) % capacity, maxFrames);
    const std::uint64_t first = std::min(n, capacity - read);
    std::memcpy(out, storage.data() + read, first * sizeof(float));
    std::memcpy(out + first, storage.data(), (n - first) * sizeof(float));
    readIndex.store((read + n) % capacity, std::memory_order_release);
    return n;
}

std::uint64_t CaptureRing::framesReady() const
{
    // Only a snapshot; for the consumer it is a lower bound, since the producer can only add
    // frames.
    const std::uint64_t write = writeIndex.load(std::memory_order_acquire);
    const std::uint64_t read = readIndex.load(std::memory_order_acquire);
    return (capacity + write - read) % capacity;
}

}  // namespace brisant
