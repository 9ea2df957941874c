// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/ChunkPlayer.h"

#include "core/Log.h"

#include <uv.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brisant {

namespace {

// Seconds times rate as a frame number; NaN counts as 0 and the result saturates at the int32 range.
std::int32_t toFrame(double seconds, double rate)
{
    const double frames = seconds * rate;
    if (std::isnan(frames))
        return 0;
    return static_cast<std::int32_t>(std::clamp(frames, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Channel 0 of frames frames whose channels are stride samples apart.
void copyChannelZero(const float* samples, std::int32_t frames, std::size_t stride, float* destination)
{
    if (stride == 1) {
        std::copy_n(samples, frames, destination);
        return;
    }
    for (std::int32_t frame = 0; frame < frames; ++frame)
        destination[frame] = samples[static_cast<std::size_t>(frame) * stride];
}

}  // namespace

ChunkPlayer::ChunkPlayer(uv_loop_t& loop, const AudioProfile& profile, const StatusSink& statusSink, const LevelMeters& meters,
                         CallbackLog& callbackLog)
    : profile(profile), loop(loop), statusSink(statusSink), meters(meters), callbackLog(callbackLog)
{
    published.store(current.get());
}

// The stream, and with it the callback, is gone before the player.
ChunkPlayer::~ChunkPlayer()
{
    abandonConversion();
}

// ---- Audio callback thread --------------------------------------------------------------------

std::uint64_t ChunkPlayer::render(float* output, unsigned long frames, std::size_t channels)
{
    std::uint64_t word = transport.load(std::memory_order_acquire);
    const Transport now = unpack(word);
    if (!now.playing)
        return 0;
    const auto n = static_cast<std::int64_t>(frames);
    std::int64_t count = n;
    const bool ends = static_cast<std::int64_t>(now.position) + n >= now.end;
    if (ends)
        count = static_cast<std::int64_t>(now.end) - now.position;

    // Sequentially consistent with the loop's exchange of published and its read of the epoch:
    // either the loop sees this render running, or this render reads the chunk that replaced it.
    renderEpoch.fetch_add(1);
    const Chunk* chunk = published.load();
    // The transport keeps its frames inside the chunk; whatever it holds, only frames the chunk
    // really has are read.
    const std::int64_t valid = chunk->samples.data() ? std::min(chunk->frames, chunk->samples.frames) : 0;
    const std::int64_t readable = std::clamp<std::int64_t>(valid - now.position, 0, count > 0 ? count : 0);
    const float* source = chunk->samples.data();
    for (std::int64_t j = 0; j < readable; ++j)
        for (std::size_t c = 0; c < channels; ++c)
            output[static_cast<std::size_t>(j) * channels + c] = source[now.position + j];
    renderEpoch.fetch_add(1);

    // A command that landed while this period rendered wins; the period keeps what it rendered.
    const Transport next{static_cast<std::int32_t>(now.position + count), now.end, !ends};
    if (transport.compare_exchange_strong(word, pack(next), std::memory_order_acq_rel, std::memory_order_acquire) && ends)
        callbackLog.recordChunkEnded(now.end);
    if (statusSink)
        reportStatus(meters.outputDecibels(0), meters.outputDecibels(1));
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

void ChunkPlayer::reportStatus(float levelA, float levelB)
{
    const std::int32_t rate = playbackRate.load();
    const Transport now = unpack(transport.load(std::memory_order_acquire));
    statusSink(now.playing, rate > 0 ? static_cast<double>(now.position) / rate : 0.0, levelA, levelB);
}

// ---- Loop thread ------------------------------------------------------------------------------

void ChunkPlayer::upload(std::int32_t frameCount, std::int32_t channelCount, double sampleRate, const float* samples,
                         bool interleaved)
{
    log::info("onPlaybackUpdateBuffer, frameCount: {}, channelCount: {}, sampleRate: {}, interleaved: {}", frameCount,
              channelCount, sampleRate, interleaved);
    if (frameCount <= 0 || channelCount <= 0 || !samples || !std::isfinite(sampleRate) || sampleRate <= 0)
        return;
    if (sampleRate < kMinChunkRate || sampleRate > kMaxChunkRate) {
        log::warn("Playback chunk refused: its sample rate {} Hz is outside {} to {} Hz", sampleRate, kMinChunkRate,
                  kMaxChunkRate);
        return;
    }
    const std::int32_t deviceRate = profile.sampleRate;
    if (deviceRate != 44100 && deviceRate != 48000) {
        auto refuse = [this, deviceRate] {
            rewind();
            log::warn("Device samplerate is invalid: {}", deviceRate);
        };
        if (!holdBehindConversion(refuse))
            refuse();
        return;
    }
    const bool sameRate = sampleRate == deviceRate;
    const std::int64_t target =
        sameRate ? frameCount : static_cast<std::int64_t>(frameCount * static_cast<double>(deviceRate) / sampleRate) + 1;
    if (target > kMaxChunkFrames) {
        log::warn("Playback chunk refused: {} frames at {} Hz would take {} frames at {} Hz, more than {}", frameCount,
                  sampleRate, target, deviceRate, kMaxChunkFrames);
        return;
    }

    abandonConversion();
    rewind();
    // Channel 0: the first plane of planar data, every channelCount-th sample of interleaved.
    const std::size_t stride = channelCount > 1 && interleaved ? static_cast<std::size_t>(channelCount) : 1;
    if (sameRate) {
        SampleBlock chunk(1, frameCount);
        copyChannelZero(samples, frameCount, stride, chunk.data());
        install(chunk, frameCount, deviceRate, true);
        return;
    }
    SampleBlock source(1, frameCount);
    copyChannelZero(samples, frameCount, stride, source.data());
    log::warn("Sample Rate Mismatch: {} != {}", sampleRate, deviceRate);
    startConversion(std::move(source), sampleRate, deviceRate, target, true);
}

void ChunkPlayer::play(float start, float end)
{
    if (holdBehindConversion([this, start, end] { play(start, end); }))
        return;
    log::info("onPlaybackPlay, start: {}, end: {}", start, end);
    const double rate = profile.sampleRate;
    // Both ends stay inside the buffer, so that no later seek can point the range past it.
    const std::int32_t frames = playbackFrames.load();
    const std::int32_t first = std::clamp(toFrame(start, rate), 0, frames);
    const std::int32_t last = std::clamp(toFrame(end, rate), first, frames);
    startFrame = first;
    transport.store(pack({first, last, true}), std::memory_order_release);
    log::info("onPlaybackPlay, -- startframe: {}, endframe: {}", first, last);
}

void ChunkPlayer::seek(float seconds)
{
    if (holdBehindConversion([this, seconds] { seek(seconds); }))
        return;
    seekNow(seconds);
}

void ChunkPlayer::seekNow(float seconds)
{
    log::info("onPlaybackSeek, sec: {}", seconds);
    const std::int32_t frame = std::max(std::min(toFrame(seconds, profile.sampleRate), playbackFrames.load()), 0);
    changeTransport([frame](Transport& t) { t.position = frame; });
    if (statusSink)
        reportStatus(-80.0f, -80.0f);
}

void ChunkPlayer::stop(float seconds)
{
    if (holdBehindConversion([this, seconds] { stop(seconds); }))
        return;
    stopNow(seconds);
}

void ChunkPlayer::stopNow(float seconds)
{
    log::info("onPlaybackStop, sec: {}", seconds);
    changeTransport([](Transport& t) { t.playing = false; });
    if (statusSink)
        reportStatus(-80.0f, -80.0f);
    if (seconds >= 0)
        seekNow(seconds);
}

void ChunkPlayer::streamStarted(double rate)
{
    streamRate = rate;
    reconvert();
}

void ChunkPlayer::streamStopping()
{
    streamRate = 0;
    // At once, also while a conversion holds the client's commands back.
    stopNow(-1);
}

void ChunkPlayer::rewind()
{
    changeTransport([](Transport& t) {
        t.playing = false;
        t.position = 0;
    });
}

void ChunkPlayer::install(SampleBlock& chunk, std::int32_t frames, std::int32_t rate, bool report)
{
    auto replacement = std::make_unique<Chunk>();
    std::swap(replacement->samples, chunk);
    replacement->frames = frames;
    playbackFrames = frames;
    playbackRate = rate;
    // A range set against a longer buffer must not reach past this one; the range shrinks before
    // the chunk does, and a render still reading the old chunk reads only frames it has.
    startFrame = std::min(startFrame.load(), frames);
    changeTransport([frames](Transport& t) {
        t.end = std::min(t.end, frames);
        t.position = std::min(t.position, frames);
    });
    published.store(replacement.get());
    retired.push_back({std::move(current), renderEpoch.load()});
    current = std::move(replacement);
    releaseRetiredChunks();
    if (report && statusSink)
        reportStatus(meters.outputDecibels(0), meters.outputDecibels(1));
}

void ChunkPlayer::releaseRetiredChunks()
{
    const std::uint64_t epoch = renderEpoch.load();
    // A chunk replaced while no render ran (even epoch), or whose render has ended since, is unreachable.
    std::erase_if(retired, [epoch](const RetiredChunk& r) { return r.epoch % 2 == 0 || r.epoch != epoch; });
}

bool ChunkPlayer::reconvert()
{
    // A conversion in flight checks the stream's rate itself when it ends.
    if (conversion)
        return true;
    const SampleBlock& buffer = current->samples;
    if (streamRate <= 0 || buffer.frames <= 0 || playbackRate.load() == static_cast<std::int32_t>(streamRate))
        return false;
    const std::int32_t fromRate = playbackRate.load();
    SampleBlock old(1, buffer.frames);
    std::copy_n(buffer.data(), buffer.frames, old.data());
    const auto target = static_cast<std::int64_t>(static_cast<double>(old.frames) * streamRate / fromRate) + 1;
    log::warn("Sample Rate Mismatch: {} != {}", fromRate, streamRate);
    // Rendering the old rate's frames at the new rate would play at the wrong speed.
    changeTransport([](Transport& t) { t.playing = false; });
    startConversion(std::move(old), fromRate, static_cast<std::int32_t>(streamRate), target, false);
    return true;
}

void ChunkPlayer::startConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target, bool upload)
{
    conversion = ChunkConversion::start(&loop, std::move(source), fromRate, toRate, target,
                                        [this, upload](ChunkConversion::Result& result) { finishConversion(result, upload); });
}

void ChunkPlayer::finishConversion(ChunkConversion::Result& result, bool upload)
{
    conversion = nullptr;
    if (result.error != 0)
        log::warn("Fail to resample: {}", result.error);
    else
        log::info("Resample {}/{} frames to {} frames", result.inputUsed, result.inputFrames, result.frames);
    install(result.samples, result.frames, result.rate, upload);
    // The stream may have reopened at another rate while this one ran.
    if (!reconvert())
        heldCommands.release();
}

void ChunkPlayer::abandonConversion()
{
    if (conversion) {
        conversion->abandon();
        conversion = nullptr;
    }
    heldCommands.drop();
}

bool ChunkPlayer::holdBehindConversion(std::function<void()> command)
{
    if (!conversion)
        return false;
    heldCommands.hold(std::move(command));
    return true;
}

}  // namespace brisant
