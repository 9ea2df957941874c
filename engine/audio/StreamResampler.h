// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/RealtimeMutex.h"

#include <samplerate.h>

#include <cstddef>
#include <vector>

namespace brisant {

// Streaming sample-rate converter between two interleaved FIFOs (libsamplerate, fastest sinc).
// Writers push into the input FIFO, process converts what it can into the output FIFO, and the
// reader takes blocks of blockFrames out of the output FIFO itself. Capacities are fixed at
// construction so the audio thread never allocates.
//
// Threads: the operations take no lock. A resampler used by one thread (capture: the audio
// callback) needs none; one shared between threads (live playback: the loop pushes, the callback
// reads) is used under lock, which the callback only tries.
class StreamResampler {
public:
    StreamResampler(std::size_t channels, double inputRate, std::size_t inputSize, double outputRate,
                    std::size_t blockFrames);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    // Copies up to frames frames of sourceChannels-channel interleaved samples into the input
    // FIFO; missing channels are filled with source channel 0 (duplicateFirst) or silence.
    // Returns the frames accepted.
    std::size_t push(const float* samples, std::size_t frames, std::size_t sourceChannels, bool duplicateFirst);
    // Appends channel channelIndex of stride-channel interleaved frames to a mono FIFO, as many
    // frames as fit. Returns the frames appended.
    std::size_t pushChannel(const float* interleaved, std::size_t frames, std::size_t stride, std::size_t channelIndex);
    // Appends planar data (plane c at samples + c x frames); resampler channels without a plane
    // take plane 0. Returns the frames accepted.
    std::size_t pushPlanar(const float* samples, std::size_t frames, std::size_t planes);
    // Converts as much of the input FIFO as the output FIFO has room for.
    void process();
    // Seconds of audio held in both FIFOs.
    double latencySeconds() const;

    // Moves blockFrames frames from the front of the output FIFO to destination when more than
    // blockFrames are waiting. Returns whether a block was taken.
    bool takeBlock(float* destination);

    const double inputRate;
    const double outputRate;
    const std::size_t channels;
    const std::size_t blockFrames;
    const std::size_t inputCapacity;
    const std::size_t outputCapacity;
    const bool passThrough;

    std::vector<float> inputFifo;
    std::vector<float> outputFifo;
    std::size_t inputFill = 0;
    std::size_t outputFill = 0;
    RealtimeMutex lock;

private:
    SRC_DATA conversion{};
    SRC_STATE* converter = nullptr;
};

}  // namespace brisant
