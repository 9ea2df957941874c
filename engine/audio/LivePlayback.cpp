#include "audio/LivePlayback.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brisant {

namespace {

// Fill deviation (client frames, about 6 ms) that drift must build before the converter takes
// over at equal nominal rates: far above what packet timing leaves in the median of one-second
// means, reached by 300 ppm of drift in about 20 s.
constexpr double kEngageDeadBand = 256.0;

// Input the converter is given beyond what the output needs: the fastest sinc filter looks about
// 20 frames ahead, and it takes whatever it is given, which would then sit outside the fill.
constexpr std::size_t kConverterLookahead = 64;

constexpr auto kLogInterval = std::chrono::seconds(1);

void mix(float* output, const float* source, std::size_t frames, std::size_t channels)
{
    for (std::size_t i = 0; i < frames * channels; ++i)
        output[i] += source[i];
}

}  // namespace

LivePlayback::LivePlayback(std::size_t channels, double clientRate, double deviceRate, std::size_t capacityFrames,
                           std::size_t periodFrames)
    : channels(channels),
      clientRate(clientRate),
      deviceRate(deviceRate),
      nominalRatio(deviceRate / clientRate),
      clientPeriodFrames(static_cast<std::size_t>(std::ceil(static_cast<double>(periodFrames) / nominalRatio))),
      buffer(channels, capacityFrames),
      drift(static_cast<std::size_t>(std::lround(deviceRate)), clientRate, kEngageDeadBand),
      scratchFrames(std::max<std::size_t>(periodFrames, 2 * kHistoryFrames + 2 * kConverterLookahead)),
      history(kHistoryFrames * channels, 0.0f)
{
    scratch.assign(scratchFrames * channels, 0.0f);
    int error = 0;
    converter = src_new(SRC_SINC_FASTEST, static_cast<int>(channels), &error);
    isConverting = converter && nominalRatio != 1.0;
}

LivePlayback::~LivePlayback()
{
    if (converter)
        src_delete(converter);
}

std::size_t LivePlayback::push(const float* samples, std::size_t frames, std::size_t sourceChannels, bool interleaved)
{
    const std::size_t accepted = buffer.push(samples, frames, sourceChannels, interleaved);
    logOnLoop();
    return accepted;
}

void LivePlayback::logOnLoop()
{
    const auto now = std::chrono::steady_clock::now();
    overflowPending += buffer.takeOverflowFrames();
    if (overflowPending > 0 && now - lastOverflowLog >= kLogInterval) {
        log::warn("Live playback buffer is full: dropped {} frames of the client's audio", overflowPending);
        overflowPending = 0;
        lastOverflowLog = now;
    }
    const std::uint64_t underrunCount = buffer.underruns();
    if (underrunCount != underrunsLogged && now - lastUnderrunLog >= kLogInterval) {
        log::info("Live playback ran dry ({} times so far); it plays again once {} frames are buffered", underrunCount,
                  buffer.target(clientPeriodFrames));
        underrunsLogged = underrunCount;
        lastUnderrunLog = now;
    }
}

void LivePlayback::flush()
{
    buffer.clear();
    drift.reset();
    resetConverter();
    std::fill(history.begin(), history.end(), 0.0f);
    isConverting = converter && nominalRatio != 1.0;
    isPrefilling = false;
    heldFrames = 0;
    currentCorrection = 0;
}

std::size_t LivePlayback::render(float* output, std::size_t frames)
{
    const std::size_t periodFrames = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / nominalRatio));
    if (!buffer.playing()) {
        const std::size_t waiting = buffer.available();
        if (!buffer.tryStart(waiting, periodFrames)) {
            isPrefilling.store(waiting > 0, std::memory_order_relaxed);
            heldFrames.store(waiting, std::memory_order_relaxed);
            if (!isConverting.load(std::memory_order_relaxed))
                remember(nullptr, frames);
            return 0;
        }
        lastTarget.store(buffer.target(periodFrames), std::memory_order_relaxed);
        isPrefilling.store(false, std::memory_order_relaxed);
        drift.restart();
    }
    if (!isConverting.load(std::memory_order_relaxed) && drift.engaged())
        engageConverter();

    const bool converting = isConverting.load(std::memory_order_relaxed);
    std::size_t produced = converting ? convert(output, frames) : passThrough(output, frames);
    if (produced < frames) {
        // Ran dry: what the converter still holds is played, then silence until prefill is done.
        if (converting) {
            produced += drainConverter(output + produced * channels, frames - produced);
            resetConverter();
        } else {
            remember(nullptr, frames - produced);
        }
        buffer.markUnderrun();
    }
    const double held = static_cast<double>(buffer.available()) + converterHeld();
    if (buffer.playing())
        drift.update(held, frames);
    heldFrames.store(static_cast<std::size_t>(std::lround(held)), std::memory_order_relaxed);
    currentCorrection.store(drift.correction(), std::memory_order_relaxed);
    return produced;
}

std::size_t LivePlayback::passThrough(float* output, std::size_t frames)
{
    std::size_t produced = 0;
    while (produced < frames) {
        std::size_t span = 0;
        const float* source = buffer.readable(span);
        span = std::min(span, frames - produced);
        if (span == 0)
            break;
        mix(output + produced * channels, source, span, channels);
        remember(source, span);
        buffer.consume(span);
        produced += span;
    }
    return produced;
}

std::size_t LivePlayback::convert(float* output, std::size_t frames)
{
    const double ratio = nominalRatio * (1.0 + drift.correction());
    std::size_t produced = 0;
    while (produced < frames) {
        const std::size_t piece = std::min(frames - produced, scratchFrames);
        const double needed = std::ceil(static_cast<double>(piece) / ratio) + kConverterLookahead - converterHeld();
        std::size_t span = 0;
        const float* source = buffer.readable(span);
        // Never less than the lookahead: an estimate slightly off must not starve the filter.
        span = std::min(span, static_cast<std::size_t>(std::max(needed, static_cast<double>(kConverterLookahead))));
        conversion.data_in = span > 0 ? source : scratch.data();
        conversion.input_frames = static_cast<long>(span);
        conversion.data_out = scratch.data();
        conversion.output_frames = static_cast<long>(piece);
        conversion.end_of_input = 0;
        conversion.src_ratio = ratio;
        if (src_process(converter, &conversion) != 0)
            break;
        const auto used = static_cast<std::size_t>(conversion.input_frames_used);
        const auto generated = static_cast<std::size_t>(conversion.output_frames_gen);
        buffer.consume(used);
        inputUsed += static_cast<double>(used);
        outputTime += static_cast<double>(generated) / ratio;
        const std::size_t skipped = std::min(discard, generated);
        discard -= skipped;
        mix(output + produced * channels, scratch.data() + skipped * channels, generated - skipped, channels);
        produced += generated - skipped;
        if (used == 0 && generated == 0)
            break;
    }
    return produced;
}

std::size_t LivePlayback::drainConverter(float* output, std::size_t frames)
{
    std::size_t produced = 0;
    while (produced < frames) {
        conversion.data_in = scratch.data();  // libsamplerate ignores the end of input without a pointer
        conversion.input_frames = 0;
        conversion.data_out = scratch.data();
        conversion.output_frames = static_cast<long>(std::min(frames - produced, scratchFrames));
        conversion.end_of_input = 1;
        if (src_process(converter, &conversion) != 0 || conversion.output_frames_gen == 0)
            break;
        const auto generated = static_cast<std::size_t>(conversion.output_frames_gen);
        const std::size_t skipped = std::min(discard, generated);
        discard -= skipped;
        mix(output + produced * channels, scratch.data() + skipped * channels, generated - skipped, channels);
        produced += generated - skipped;
    }
    return produced;
}

void LivePlayback::engageConverter()
{
    if (!converter)
        return;
    // Fed the audio just played, the converter has its filter history; output up to the
    // position of the first unplayed frame is already out and is skipped.
    resetConverter();
    const double ratio = nominalRatio * (1.0 + drift.correction());
    float* primed = scratch.data() + (scratchFrames - kHistoryFrames) * channels;
    const std::size_t oldest = historyNext;
    for (std::size_t i = 0; i < kHistoryFrames; ++i)
        std::memcpy(primed + i * channels, history.data() + ((oldest + i) % kHistoryFrames) * channels,
                    channels * sizeof(float));
    conversion.data_in = primed;
    conversion.input_frames = static_cast<long>(kHistoryFrames);
    conversion.data_out = scratch.data();
    conversion.output_frames = static_cast<long>(scratchFrames - kHistoryFrames);
    conversion.end_of_input = 0;
    conversion.src_ratio = ratio;
    if (src_process(converter, &conversion) != 0)
        return;
    inputUsed = static_cast<double>(conversion.input_frames_used);
    outputTime = static_cast<double>(conversion.output_frames_gen) / ratio;
    const auto skip = static_cast<long>(std::lround(static_cast<double>(kHistoryFrames) * ratio)) - conversion.output_frames_gen;
    discard = skip > 0 ? static_cast<std::size_t>(skip) : 0;
    isConverting.store(true, std::memory_order_relaxed);
}

void LivePlayback::resetConverter()
{
    if (converter)
        src_reset(converter);
    inputUsed = 0;
    outputTime = 0;
    discard = 0;
}

void LivePlayback::remember(const float* samples, std::size_t frames)
{
    const std::size_t keep = std::min(frames, kHistoryFrames);
    const std::size_t from = frames - keep;
    for (std::size_t i = 0; i < keep; ++i) {
        float* slot = history.data() + historyNext * channels;
        if (samples)
            std::memcpy(slot, samples + (from + i) * channels, channels * sizeof(float));
        else
            std::fill_n(slot, channels, 0.0f);
        historyNext = (historyNext + 1) % kHistoryFrames;
    }
}

double LivePlayback::converterHeld() const
{
    return isConverting.load(std::memory_order_relaxed) ? std::max(0.0, inputUsed - outputTime) : 0.0;
}

}  // namespace brisant
