// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace brisant {

// The held peak levels of the captured channel and of output channels 0 and 1, normalised 0..1
// (0 is -60 dB or less, 1 is 0 dB); they fall by 40 dB per second and jump up at once.
//
// Threads: written by the audio callback, read by the settings panel and the chunk player.
struct LevelMeters {
    std::atomic<float> inputPeak{0};
    std::array<std::atomic<float>, 2> outputPeak{};

    // Output channel c's held peak in dB, -60..0, as the playback status reports it.
    float outputDecibels(std::size_t c) const { return outputPeak[c].load() * 60.0f - 60.0f; }

    // Audio callback thread: one callback's peaks, frames at rate: channel inputIndex of input
    // (inputChannels interleaved) and output channels 0 and 1 of output (outputChannels
    // interleaved); a null side is left alone.
    void measure(const float* input, std::size_t inputChannels, std::size_t inputIndex, const float* output,
                 std::size_t outputChannels, unsigned long frames, double rate);
};

}  // namespace brisant
