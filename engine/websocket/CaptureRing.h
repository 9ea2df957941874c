// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace brisant {

// Single-producer single-consumer ring of mono float frames: the audio callback pushes, the
// loop thread pops. The producer keeps kHeadroom frames free so that full never reads as empty.
class CaptureRing {
public:
    static constexpr std::uint64_t kHeadroom = 4;

    explicit CaptureRing(std::uint64_t capacity);

    // Producer. Takes channel 0 of an interleaved block; returns the frames taken, the rest is
    // dropped. Bounded copy, no allocation, no lock.
    int push(const float* samples, unsigned long channels, unsigned long frames);
    // Consumer. Moves up to maxFrames ready frames to out; returns how many.
    std::uint64_t pop(float* out, std::uint64_t maxFrames);
    std::uint64_t framesReady() const;

private:
    const std::uint64_t capacity;
    const std::uint64_t channels = 1;
    std::vector<float> storage;
    std::atomic<std::uint64_t> readIndex{0};   // written by the consumer only
    std::atomic<std::uint64_t> writeIndex{0};  // written by the producer only
};

}  // namespace brisant
