// SPDX-License-Identifier: GPL-3.0-or-later
// The stream's real-time side: one callback's work, which never logs, allocates, blocks or makes
// a system call.
#include "audio/AudioStream.h"

#include "core/TraceRing.h"

#include <algorithm>
#include <cstring>

namespace brisant {

// ---- Audio callback thread ----------------------------------------------------------------------

void AudioStream::process(const float* input, float* output, unsigned long frames, const CallbackTime& time, std::uint32_t statusFlags)
{
    // Without a record only the tracing is skipped; the audio work below runs the same either way.
    auto* record = beginRecordAs<PaCallbackRecord>(callbackRing);
    if (record) {
        // Clears whatever the slot held before, so a field not assigned below reads as zero.
        std::memset(record, 0, sizeof(PaCallbackRecord));
        record->paTimeAdc = time.inputAdc;
        record->paTimeCur = time.current;
        record->paTimeDac = time.outputDac;
        record->timeRealStart = traceNowMs();
        record->numFrames = frames;
    }

    if (statusFlags & kInputOverflow)
        callbackLog.recordInputOverflow();
    if (statusFlags & kInputUnderflow)
        callbackLog.recordInputUnderflow();

    // An index outside the channel count turns input off: with 2 channels, index 2 fails the test.
    // The negative check also keeps the later casts to size_t from wrapping.
    const bool hasInput = input && inputChannels > inputChannelIndex && inputChannelIndex >= 0;
    const bool hasOutput = output && outputChannels > 0;

    std::uint64_t appended = 0;
    std::uint64_t moved = 0;
    std::uint64_t accepted = 0;
    if (hasInput && captureResampler)
        appended = capture(input, frames, moved, accepted);

    std::uint64_t rendered = 0;
    std::uint64_t live = 0;
    // renderOutput has to come first, because it zeroes the whole buffer and would wipe out live
    // audio rendered before it.
    if (hasOutput) {
        rendered = renderOutput(output, frames);
        if (playbackResampler)
            live = playbackResampler->render(output, frames);
    }
    // True only when the chunk ends inside this period: with 100 frames left and a period of 512,
    // rendered is 100. A chunk that ends exactly on the period boundary gives rendered == frames
    // and records no tail.
    if (rendered > 0 && rendered < frames)
        callbackLog.recordChunkTail(rendered, playbackResampler ? playbackResampler->latencySeconds() : 0.0);

    if (hasInput && hasOutput && monitorEnabled.load() && frames > 0)
        monitor(input, output, frames);
    // The held peaks over the final output.
    meters.measure(hasInput ? input : nullptr, static_cast<std::size_t>(inputChannels), static_cast<std::size_t>(inputChannelIndex),
                   hasOutput ? output : nullptr, static_cast<std::size_t>(outputChannels), frames,
                   sampleRate.load(std::memory_order_relaxed));

    // Filled after all rendering, so the resampler's state is the one this period leaves behind;
    // the commit comes last, once every field is set.
    if (record) {
        record->IIRbc = appended;
        record->IORbc = moved;
        record->IIWs = accepted;
        record->OORbc = rendered;
        record->isPrefilling = playbackResampler && playbackResampler->prefilling() ? 1 : 0;
        record->isConverting = playbackResampler && playbackResampler->converting() ? 1 : 0;
        record->OOLive = static_cast<std::uint16_t>(live);
        record->liveFill = playbackResampler ? static_cast<std::uint32_t>(playbackResampler->fill()) : 0;
        record->timeRealEnd = traceNowMs();
        commitRecord(callbackRing);
    }
}

// The selected channel into the capture resampler, and every complete client-rate block out of it
// to captureSink. Returns the frames appended; moved and accepted sum the blocks and the sink's results.
std::uint64_t AudioStream::capture(const float* input, unsigned long frames, std::uint64_t& moved, std::uint64_t& accepted)
{
    StreamResampler& resampler = *captureResampler;
    const std::uint64_t appended =
        resampler.pushChannel(input, frames, static_cast<std::size_t>(inputChannels), static_cast<std::size_t>(inputChannelIndex));
    resampler.process();
    // One push can complete no block, one or several, so this drains until none is left.
    // captureBlock is reused on each pass, and blocks are taken and counted in moved even when
    // there is no sink.
    while (resampler.takeBlock(captureBlock.data())) {
        moved += resampler.blockFrames;
        if (captureSink)
            accepted += static_cast<std::uint64_t>(captureSink(captureBlock.data(), 1, resampler.blockFrames));
    }
    return appended;
}

// Everything the output plays before monitoring: silence, then the chunk. Returns the chunk frames rendered.
std::uint64_t AudioStream::renderOutput(float* output, unsigned long frames)
{
    const auto channels = static_cast<std::size_t>(outputChannels);
    // The player writes nothing while stopped and only the remaining frames when a chunk ends, so
    // the rest of the buffer must already be silent.
    std::fill_n(output, frames * channels, 0.0f);
    return player.render(output, frames, channels);
}

// Adds to the output instead of assigning, so the chunk and live audio already there stay in the
// mix.
void AudioStream::monitor(const float* input, float* output, unsigned long frames)
{
    const auto stride = static_cast<std::size_t>(inputChannels);
    const auto index = static_cast<std::size_t>(inputChannelIndex);
    const auto channels = static_cast<std::size_t>(outputChannels);
    // Loaded once, so a gain change from another thread takes effect between periods and not
    // within one.
    const float gain = monitorGain.load();
    for (unsigned long frame = 0; frame < frames; ++frame) {
        // Picks one channel from interleaved input: with stride 2 and index 1, frame 3 reads
        // input[7].
        const float sample = input[frame * stride + index] * gain;
        for (std::size_t c = 0; c < channels; ++c)
            output[frame * channels + c] += sample;
    }
}

}  // namespace brisant
