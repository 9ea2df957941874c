// SPDX-License-Identifier: GPL-3.0-or-later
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

// Output room beyond the packet's length at the ratio: the converter then always takes the whole
// packet in one call.
constexpr std::size_t kOutputSpare = 64;

// Applies to the overflow and the underrun line separately.
constexpr auto kLogInterval = std::chrono::seconds(1);

}  // namespace

// The ring holds device-rate frames, so its capacity is scaled by the ratio: 4800 client frames at
// a ratio of 2 need 9600. The buffer's initialiser reads nominalRatio, which therefore has to stay
// declared before it.
LivePlayback::LivePlayback(std::size_t channels, double clientRate, double deviceRate, std::size_t capacityFrames,
                           std::size_t periodFrames)
    : channels(channels),
      clientRate(clientRate),
      deviceRate(deviceRate),
      nominalRatio(deviceRate / clientRate),
      periodFrames(periodFrames),
      buffer(channels, static_cast<std::size_t>(std::ceil(static_cast<double>(capacityFrames) * nominalRatio)), deviceRate),
      drift(static_cast<std::size_t>(std::lround(deviceRate)), clientRate, kEngageDeadBand),
      history(kHistoryFrames * channels, 0.0f)
{
    int error = 0;
    converter = src_new(SRC_SINC_FASTEST, static_cast<int>(channels), &error);
    // Different nominal rates convert from the first packet; equal ones start with the plain copy.
    isConverting = converter && nominalRatio != 1.0;
}

LivePlayback::~LivePlayback()
{
    if (converter)
        src_delete(converter);
}

std::size_t LivePlayback::push(const float* samples, std::size_t frames, std::size_t sourceChannels, bool interleaved)
{
    if (!samples || frames == 0 || sourceChannels == 0)
        return 0;
    incoming.resize(frames * channels);
    LiveJitterBuffer::interleave(samples, frames, sourceChannels, interleaved, channels, incoming.data());
    // Switching happens between packets: the history ends with the last frame queued, and this
    // packet is the first the primed converter takes as new input.
    if (!isConverting.load(std::memory_order_relaxed) && engageWanted.load(std::memory_order_relaxed))
        engageConverter();

    std::size_t accepted = 0;
    if (isConverting.load(std::memory_order_relaxed)) {
        accepted = pushConverted(frames);
    } else {
        accepted = buffer.push(incoming.data(), frames, channels, true);
        // Only accepted frames are remembered, because the history has to match what was really
        // queued, not what was cut.
        remember(incoming.data(), accepted);
    }
    logOnLoop();
    return accepted;
}

std::size_t LivePlayback::pushConverted(std::size_t frames)
{
    // The correction is read once per packet, so one ratio holds for the whole call. At a ratio of
    // 1.001, 960 frames need 961 rounded up, and with the spare the room is 1025.
    const double ratio = nominalRatio * (1.0 + currentCorrection.load(std::memory_order_relaxed));
    const auto room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + kOutputSpare;
    converted.resize(room * channels);
    std::size_t used = 0;
    std::size_t generated = 0;
    while (used < frames && generated < room) {
        conversion.data_in = incoming.data() + used * channels;
        conversion.input_frames = static_cast<long>(frames - used);
        conversion.data_out = converted.data() + generated * channels;
        conversion.output_frames = static_cast<long>(room - generated);
        // More packets follow, so the converter keeps its filter tail for the next call instead of
        // flushing it.
        conversion.end_of_input = 0;
        conversion.src_ratio = ratio;
        // A call that neither takes nor gives frames would repeat forever, so it ends the loop
        // just as an error does.
        if (src_process(converter, &conversion) != 0 || (conversion.input_frames_used == 0 && conversion.output_frames_gen == 0))
            break;
        used += static_cast<std::size_t>(conversion.input_frames_used);
        generated += static_cast<std::size_t>(conversion.output_frames_gen);
    }
    // What priming put out up to the first frame not yet queued is already queued.
    const std::size_t skipped = std::min(discard, generated);
    // What this packet's output could not cover stays in discard for the next one.
    discard -= skipped;
    const std::size_t offered = generated - skipped;
    const std::size_t queued = buffer.push(converted.data() + skipped * channels, offered, channels, true);
    // The output length differs from the input's by the filter delay, so acceptance is worked out
    // from what the ring refused. With 480 frames in at a ratio of 2 and 60 device frames refused,
    // 30 client frames are lost and 450 returned. The min keeps the unsigned subtraction from
    // wrapping.
    return frames - std::min(frames, toClientFrames(static_cast<double>(offered - queued)));
}

// Runs on the loop thread before a packet is queued, and leaves the plain copy in use if there is
// no converter or priming fails. The wish to engage stays set, so a failed priming is tried again
// with the next packet.
void LivePlayback::engageConverter()
{
    if (!converter)
        return;
    // Fed the audio just queued, the converter has its filter history; its output up to the
    // position of the first frame not yet queued is skipped.
    src_reset(converter);
    const double ratio = nominalRatio * (1.0 + currentCorrection.load(std::memory_order_relaxed));
    std::vector<float> primed(kHistoryFrames * channels);
    // historyNext is the slot written next and so the oldest one; starting there puts the frames
    // in time order. If fewer than kHistoryFrames were queued, the zeros come first.
    for (std::size_t i = 0; i < kHistoryFrames; ++i)
        std::memcpy(primed.data() + i * channels, history.data() + ((historyNext + i) % kHistoryFrames) * channels,
                    channels * sizeof(float));
    const auto room = static_cast<std::size_t>(std::ceil(static_cast<double>(kHistoryFrames) * ratio)) + kOutputSpare;
    converted.resize(room * channels);
    conversion.data_in = primed.data();
    conversion.input_frames = static_cast<long>(kHistoryFrames);
    conversion.data_out = converted.data();
    conversion.output_frames = static_cast<long>(room);
    conversion.end_of_input = 0;
    conversion.src_ratio = ratio;
    if (src_process(converter, &conversion) != 0)
        return;
    // The priming output itself is never queued, as its audio already is. Only the part still
    // inside the converter has to be skipped later: at a ratio of 1, 128 frames in and 108 out
    // leave 20.
    const auto skip = std::lround(static_cast<double>(kHistoryFrames) * ratio) - conversion.output_frames_gen;
    discard = skip > 0 ? static_cast<std::size_t>(skip) : 0;
    isConverting.store(true, std::memory_order_relaxed);
}

void LivePlayback::remember(const float* samples, std::size_t frames)
{
    // Of a packet longer than the ring only the end matters: from 960 frames the last 128 are
    // copied, starting at 832.
    const std::size_t keep = std::min(frames, kHistoryFrames);
    const std::size_t from = frames - keep;
    for (std::size_t i = 0; i < keep; ++i) {
        std::memcpy(history.data() + historyNext * channels, samples + (from + i) * channels, channels * sizeof(float));
        historyNext = (historyNext + 1) % kHistoryFrames;
    }
}

std::size_t LivePlayback::toClientFrames(double deviceFrames) const
{
    return static_cast<std::size_t>(std::lround(deviceFrames / nominalRatio));
}

void LivePlayback::logOnLoop()
{
    const auto now = std::chrono::steady_clock::now();
    // Taking the count resets it in the buffer, so it is gathered here until a line may be
    // written; drops within the interval are added to the next line.
    overflowPending += toClientFrames(static_cast<double>(buffer.takeOverflowFrames()));
    if (overflowPending > 0 && now - lastOverflowLog >= kLogInterval) {
        log::warn("Live playback buffer is full: dropped {} frames of the client's audio", overflowPending);
        overflowPending = 0;
        lastOverflowLog = now;
    }
    const std::uint64_t underrunCount = buffer.underruns();
    // Several underruns within the interval share one line, which gives the running total.
    if (underrunCount != underrunsLogged && now - lastUnderrunLog >= kLogInterval) {
        log::info("Live playback ran dry ({} times so far); it plays again once {} frames are buffered", underrunCount,
                  toClientFrames(static_cast<double>(buffer.target(periodFrames))));
        underrunsLogged = underrunCount;
        lastUnderrunLog = now;
    }
}

// Clears buffer, drift and converter together, since samples or a correction left from the old
// stream would leak into the next. It touches state that belongs to the callback, hence the need
// for a stopped stream.
void LivePlayback::flush()
{
    buffer.clear();
    drift.reset();
    if (converter)
        src_reset(converter);
    discard = 0;
    std::fill(history.begin(), history.end(), 0.0f);
    engageWanted = false;
    currentCorrection = 0;
    // Back to the constructor's choice: at equal rates the plain copy returns until drift engages
    // the converter again.
    isConverting = converter && nominalRatio != 1.0;
    isPrefilling = false;
    heldFrames = 0;
    startFrames = 0;
}

std::size_t LivePlayback::render(float* output, std::size_t frames)
{
    if (!buffer.playing()) {
        const std::size_t waiting = buffer.available();
        // Called once per callback at most, because each call adds frames to the measured gap.
        if (!buffer.tryStart(waiting, frames)) {
            isPrefilling.store(waiting > 0, std::memory_order_relaxed);
            heldFrames.store(toClientFrames(static_cast<double>(waiting)), std::memory_order_relaxed);
            return 0;
        }
        // A late stream's burst is drained back to the level held before; a new one sets its own.
        const std::size_t target = buffer.target(frames);
        // The difference is how far the target moved since the last start, in client frames: from
        // 2400 to 3360 device frames at a ratio of 1 is 960.
        if (buffer.resumingLate())
            drift.resume((static_cast<double>(target) - static_cast<double>(startFrames)) / nominalRatio);
        else
            drift.restart();
        startFrames = target;
        lastTarget.store(toClientFrames(static_cast<double>(target)), std::memory_order_relaxed);
        isPrefilling.store(false, std::memory_order_relaxed);
    }

    std::size_t produced = 0;
    // Usually one round, or two when the held frames wrap round the end of the ring.
    while (produced < frames) {
        std::size_t span = 0;
        const float* source = buffer.readable(span);
        span = std::min(span, frames - produced);
        if (span == 0)
            break;
        float* into = output + produced * channels;
        // Adds to what is there, so the caller must have filled output with silence or other audio
        // first.
        for (std::size_t i = 0; i < span * channels; ++i)
            into[i] += source[i];
        // Only after the copy, since consuming lets the loop overwrite these slots.
        buffer.consume(span);
        produced += span;
    }
    // Ran dry: what was there is played, then silence until prefill is done.
    if (produced < frames)
        buffer.markUnderrun();

    // Measured after this callback's frames are taken, and in client frames, the unit the drift
    // controller's dead band is given in.
    const double held = static_cast<double>(buffer.available()) / nominalRatio;
    // Skipped in the callback that ran dry, whose empty buffer says nothing about clock drift.
    if (buffer.playing())
        drift.update(held, frames);
    heldFrames.store(static_cast<std::size_t>(std::lround(held)), std::memory_order_relaxed);
    currentCorrection.store(drift.correction(), std::memory_order_relaxed);
    // Only ever set here, never cleared, so the converter stays in use until flush even if the
    // drift settles.
    if (drift.engaged())
        engageWanted.store(true, std::memory_order_relaxed);
    return produced;
}

}  // namespace brisant
