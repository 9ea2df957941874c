// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/StreamResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brisant {

namespace {

// Upsampling enlarges the FIFO in step with the ratio: 44100 to 48000 with 1024 input frames gives
// floor(1114.56 + 1) = 1115. Downsampling keeps the input capacity. Two blocks is the floor
// because takeBlock wants more than one block waiting.
std::size_t outputCapacityFor(double inputRate, double outputRate, std::size_t inputCapacity, std::size_t blockFrames)
{
    const double ratio = outputRate / inputRate;
    const std::size_t converted =
        ratio >= 1.0 ? static_cast<std::size_t>(std::floor(ratio * static_cast<double>(inputCapacity) + 1.0)) : inputCapacity;
    return std::max(2 * blockFrames, converted);
}

}  // namespace

// The vectors are sized from inputCapacity and outputCapacity, so those members must stay declared
// before them in the header.
StreamResampler::StreamResampler(std::size_t channels, double inputRate, std::size_t inputSize, double outputRate,
                                 std::size_t blockFrames)
    : inputRate(inputRate),
      outputRate(outputRate),
      channels(channels),
      blockFrames(blockFrames),
      inputCapacity(2 * inputSize),
      outputCapacity(outputCapacityFor(inputRate, outputRate, 2 * inputSize, blockFrames)),
      passThrough(inputRate == outputRate),
      inputFifo(inputCapacity * channels),
      outputFifo(outputCapacity * channels)
{
    int error = 0;
    // On failure src_new returns null; process then converts nothing, and the input FIFO fills
    // until pushes accept 0 frames.
    converter = src_new(SRC_SINC_FASTEST, static_cast<int>(channels), &error);
    // More input always follows, so libsamplerate holds back its filter tail between calls instead
    // of flushing it.
    conversion.end_of_input = 0;
    conversion.src_ratio = outputRate / inputRate;
}

StreamResampler::~StreamResampler()
{
    if (converter)
        src_delete(converter);
}

std::size_t StreamResampler::push(const float* samples, std::size_t frames, std::size_t sourceChannels, bool duplicateFirst)
{
    // inputFill never exceeds inputCapacity, which keeps this unsigned subtraction from wrapping.
    // Frames beyond the free room are not stored; the return value tells the caller.
    const std::size_t accepted = std::min(frames, inputCapacity - inputFill);
    if (accepted == 0 || sourceChannels == 0 || !samples)
        return 0;
    float* destination = inputFifo.data() + inputFill * channels;
    if (sourceChannels == channels) {
        std::memcpy(destination, samples, accepted * channels * sizeof(float));
    } else {
        // Surplus source channels are dropped. Mono into stereo copies one sample and fills the
        // second from source[0] or with silence.
        const std::size_t copied = std::min(sourceChannels, channels);
        for (std::size_t frame = 0; frame < accepted; ++frame) {
            const float* source = samples + frame * sourceChannels;
            float* target = destination + frame * channels;
            std::copy_n(source, copied, target);
            std::fill(target + copied, target + channels, duplicateFirst ? source[0] : 0.0f);
        }
    }
    inputFill += accepted;
    return accepted;
}

// The chosen sample is written to each resampler channel. channelIndex must be below stride, or
// the read lands in a later frame.
std::size_t StreamResampler::pushChannel(const float* interleaved, std::size_t frames, std::size_t stride,
                                         std::size_t channelIndex)
{
    const std::size_t accepted = std::min(frames, inputCapacity - inputFill);
    float* destination = inputFifo.data() + inputFill * channels;
    for (std::size_t frame = 0; frame < accepted; ++frame)
        for (std::size_t c = 0; c < channels; ++c)
            destination[frame * channels + c] = interleaved[frame * stride + channelIndex];
    inputFill += accepted;
    return accepted;
}

std::size_t StreamResampler::pushPlanar(const float* samples, std::size_t frames, std::size_t planes)
{
    const std::size_t accepted = std::min(frames, inputCapacity - inputFill);
    if (accepted == 0 || planes == 0 || !samples)
        return 0;
    float* destination = inputFifo.data() + inputFill * channels;
    for (std::size_t c = 0; c < channels; ++c) {
        // Planes are frames apart even when fewer are accepted: with 100 offered and 40 accepted,
        // plane 1 still starts at samples + 100.
        const float* plane = samples + (c < planes ? c : 0) * frames;
        for (std::size_t frame = 0; frame < accepted; ++frame)
            destination[frame * channels + c] = plane[frame];
    }
    inputFill += accepted;
    return accepted;
}

void StreamResampler::process()
{
    const std::size_t space = outputCapacity - outputFill;
    std::size_t used = 0;
    if (passThrough) {
        used = std::min(inputFill, space);
        std::memcpy(outputFifo.data() + outputFill * channels, inputFifo.data(), used * channels * sizeof(float));
        outputFill += used;
    } else {
        if (!converter || inputFill == 0 || space == 0)
            return;
        conversion.data_in = inputFifo.data();
        conversion.input_frames = static_cast<long>(inputFill);
        conversion.data_out = outputFifo.data() + outputFill * channels;
        conversion.output_frames = static_cast<long>(space);
        // An error leaves both fills as they were, so the same input is offered again on the next
        // call.
        if (src_process(converter, &conversion) != 0)
            return;
        // Frames generated and frames used are counted separately, since the converter need not
        // consume all its input or produce an exact ratio per call.
        outputFill += static_cast<std::size_t>(conversion.output_frames_gen);
        used = static_cast<std::size_t>(conversion.input_frames_used);
    }
    if (used > 0) {
        // Unused frames move to the front because both FIFOs start at index 0 and pushes append at
        // inputFill. The ranges can overlap, hence memmove.
        std::memmove(inputFifo.data(), inputFifo.data() + used * channels, (inputFill - used) * channels * sizeof(float));
        inputFill -= used;
    }
}

double StreamResampler::latencySeconds() const
{
    // Each fill is divided by its own rate: 441 frames at 44100 Hz plus 480 at 48000 Hz make 20
    // ms. Samples inside the converter are not counted.
    return static_cast<double>(outputFill) / outputRate + static_cast<double>(inputFill) / inputRate;
}

bool StreamResampler::takeBlock(float* destination)
{
    // Exactly one block waiting is not enough: with blocks of 512, 512 frames yield nothing, while
    // 513 yield a block and leave 1.
    if (outputFill <= blockFrames)
        return false;
    const std::size_t blockSamples = blockFrames * channels;
    std::memcpy(destination, outputFifo.data(), blockSamples * sizeof(float));
    std::memmove(outputFifo.data(), outputFifo.data() + blockSamples, (outputFill - blockFrames) * channels * sizeof(float));
    outputFill -= blockFrames;
    return true;
}

}  // namespace brisant
