#include "audio/ChunkPlayer.h"

#include "core/Log.h"

#include <uv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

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

ChunkPlayer::ChunkPlayer(const AudioProfile& profile, const StatusSink& statusSink, const LevelMeters& meters,
                         CallbackLog& callbackLog)
    : profile(profile), statusSink(statusSink), meters(meters), callbackLog(callbackLog)
{
}

ChunkPlayer::~ChunkPlayer()
{
    abandonConversion();
}

// ---- Audio callback thread --------------------------------------------------------------------

std::uint64_t ChunkPlayer::render(float* output, unsigned long frames, std::size_t channels)
{
    std::unique_lock guard(playbackLock, std::try_to_lock);
    if (!guard.owns_lock())
        return 0;
    const std::int32_t from = position.load();
    const std::int32_t end = endFrame.load();
    const auto n = static_cast<std::int64_t>(frames);
    std::int64_t count = n;
    if (static_cast<std::int64_t>(from) + n >= end) {
        callbackLog.recordChunkEnded(end);
        playing = false;
        count = static_cast<std::int64_t>(end) - from;
    }
    // The transport keeps its frames inside the buffer; whatever it holds, only frames the
    // buffer really has are read.
    const std::int64_t valid = playbackBuffer.data() ? std::min(playbackFrames.load(), playbackBuffer.frames) : 0;
    const std::int64_t readable = from >= 0 ? std::clamp<std::int64_t>(valid - from, 0, count > 0 ? count : 0) : 0;
    const float* source = playbackBuffer.data();
    for (std::int64_t j = 0; j < readable; ++j)
        for (std::size_t c = 0; c < channels; ++c)
            output[static_cast<std::size_t>(j) * channels + c] = source[from + j];
    // A seek that landed while rendering wins over the advance.
    std::int32_t expected = from;
    position.compare_exchange_strong(expected, static_cast<std::int32_t>(from + count));
    if (statusSink)
        reportStatus(meters.outputDecibels(0), meters.outputDecibels(1));
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

void ChunkPlayer::reportStatus(float levelA, float levelB)
{
    const std::int32_t rate = playbackRate.load();
    statusSink(playing.load(), rate > 0 ? static_cast<double>(position.load()) / rate : 0.0, levelA, levelB);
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
    std::lock_guard guard(playbackLock);
    const double rate = profile.sampleRate;
    // Both ends stay inside the buffer, so that no later seek can point the range past it.
    const std::int32_t frames = playbackFrames.load();
    startFrame = std::clamp(toFrame(start, rate), 0, frames);
    endFrame = std::clamp(toFrame(end, rate), startFrame.load(), frames);
    log::info("onPlaybackPlay, -- startframe: {}, endframe: {}", startFrame.load(), endFrame.load());
    position = startFrame.load();
    playing = true;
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
    position = std::max(std::min(toFrame(seconds, profile.sampleRate), playbackFrames.load()), 0);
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
    std::lock_guard guard(playbackLock);
    playing = false;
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
    std::lock_guard guard(playbackLock);
    playing = false;
    position = 0;
}

void ChunkPlayer::install(SampleBlock& chunk, std::int32_t frames, std::int32_t rate, bool report)
{
    {
        std::lock_guard guard(playbackLock);
        std::swap(playbackBuffer, chunk);
        playbackFrames = frames;
        playbackRate = rate;
        // A range set against a longer buffer must not reach past this one.
        startFrame = std::min(startFrame.load(), frames);
        endFrame = std::min(endFrame.load(), frames);
        position = std::min(position.load(), frames);
        if (report && statusSink)
            reportStatus(meters.outputDecibels(0), meters.outputDecibels(1));
    }
    // The replaced buffer is freed by the caller, outside the lock the callback tries.
}

bool ChunkPlayer::reconvert()
{
    // A conversion in flight checks the stream's rate itself when it ends.
    if (conversion)
        return true;
    if (streamRate <= 0 || playbackBuffer.frames <= 0 || playbackRate.load() == static_cast<std::int32_t>(streamRate))
        return false;
    const std::int32_t fromRate = playbackRate.load();
    SampleBlock old(1, playbackBuffer.frames);
    std::copy_n(playbackBuffer.data(), playbackBuffer.frames, old.data());
    const auto target = static_cast<std::int64_t>(static_cast<double>(old.frames) * streamRate / fromRate) + 1;
    log::warn("Sample Rate Mismatch: {} != {}", fromRate, streamRate);
    // Rendering the old rate's frames at the new rate would play at the wrong speed.
    playing = false;
    startConversion(std::move(old), fromRate, static_cast<std::int32_t>(streamRate), target, false);
    return true;
}

void ChunkPlayer::startConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target, bool upload)
{
    conversion = ChunkConversion::start(uv_default_loop(), std::move(source), fromRate, toRate, target,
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
        releaseHeldCommands();
}

void ChunkPlayer::abandonConversion()
{
    if (conversion) {
        conversion->abandon();
        conversion = nullptr;
    }
    // Whatever they did would be undone by the upload that superseded them: it stops and rewinds.
    if (!heldCommands.empty())
        log::info("Dropped {} playback commands that waited for a superseded conversion", heldCommands.size());
    heldCommands.clear();
}

bool ChunkPlayer::holdBehindConversion(std::function<void()> command)
{
    if (!conversion)
        return false;
    heldCommands.push_back(std::move(command));
    return true;
}

void ChunkPlayer::releaseHeldCommands()
{
    std::vector<std::function<void()>> commands;
    commands.swap(heldCommands);
    for (auto& command : commands)
        command();
}

}  // namespace brisant
