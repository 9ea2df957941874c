// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/LevelMeters.h"

#include <algorithm>
#include <cmath>

namespace brisant {

namespace {

// Turns blocks of samples into meter positions: a block's largest absolute sample goes onto the
// 0..1 decibel scale, and the meter keeps the higher of that and its old value after the fall for
// the block's duration.
float normalisedLevel(float value)
{
    // log10 has no finite value at zero, so silence takes -999, which the clamp turns into 0. A
    // peak of 0.5 is about -6 dB and gives 0.9.
    const double dB = value > 0.0f ? 20.0 * std::log10(static_cast<double>(value)) : -999.0;
    return static_cast<float>(std::clamp((dB + 60.0) / 60.0, 0.0, 1.0));
}

// Lets a held peak fall by 40 dB per second of audio and jump up at once.
void holdPeak(std::atomic<float>& meter, float peak, double seconds)
{
    // The scale spans 60 dB, so 40 dB is 40/60 of it: 0.01 s lowers the meter by about 0.0067.
    const float fallen = meter.load(std::memory_order_relaxed) - static_cast<float>(seconds * 40.0 / 60.0);
    meter.store(std::max(fallen, normalisedLevel(peak)), std::memory_order_relaxed);
}

}  // namespace

void LevelMeters::measure(const float* input, std::size_t inputChannels, std::size_t inputIndex, const float* output,
                          std::size_t outputChannels, unsigned long frames, double rate)
{
    const double seconds = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
    if (input) {
        float peak = 0.0f;
        for (unsigned long frame = 0; frame < frames; ++frame)
            peak = std::max(peak, std::fabs(input[frame * inputChannels + inputIndex]));
        holdPeak(inputPeak, peak, seconds);
    }
    if (output) {
        // Mono output leaves the second meter as it was.
        for (std::size_t c = 0; c < std::min<std::size_t>(outputChannels, 2); ++c) {
            float peak = 0.0f;
            for (unsigned long frame = 0; frame < frames; ++frame)
                peak = std::max(peak, std::fabs(output[frame * outputChannels + c]));
            holdPeak(outputPeak[c], peak, seconds);
        }
    }
}

}  // namespace brisant
