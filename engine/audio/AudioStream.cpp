// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioStream.h"

#include "core/Log.h"
#include "core/LoopTaskQueue.h"
#include "core/TraceRing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace brisant {

namespace {

// PortAudio's open and start can block for good (PipeWire's JACK, a server that hangs); an
// ordinary open takes well under a second even on a loaded machine.
constexpr auto kOpenTimeout = std::chrono::milliseconds(4000);
constexpr auto kStartTimeout = std::chrono::milliseconds(4000);

// Largest buffer the stream accepts from a profile: larger values come from a damaged config
// and would make the callback's buffers unreasonably large.
constexpr std::uint32_t kMaxFramesPerBuffer = 16384;

// Client frames the live playback buffer holds: 80 device periods (at least 128 frames each), and
// never less than a second so that bursts of a fifth of a second fit beside the prefill at any
// buffer size.
std::size_t livePlaybackCapacity(std::size_t framesPerBuffer)
{
    return std::max<std::size_t>(80 * std::max<std::size_t>(framesPerBuffer, 128), 44100);
}

}  // namespace

AudioStream::AudioStream(ChunkPlayer& player, const CaptureSink& captureSink, LevelMeters& meters, CallbackLog& callbackLog,
                         TraceRing& callbackRing, std::shared_ptr<LoopTaskQueue> tasks)
    : player(player),
      captureSink(captureSink),
      meters(meters),
      callbackLog(callbackLog),
      callbackRing(callbackRing),
      tasks(std::move(tasks))
{
    attemptTimer.init(uv_timer_init, this->tasks->loop());
    attemptTimer->data = this;
    // The loop ends when the engine asks, not because an open is under way.
    uv_unref(attemptTimer.asHandle());
}

AudioStream::~AudioStream() = default;

// ---- Main thread ------------------------------------------------------------------------------

// One open and start, shared by the main thread and the thread that waits in PortAudio for it.
// The worker hands its result back through the task queue unless the main thread gave the
// attempt up first; then the worker closes whatever it opened or started by itself.
struct AudioStream::Attempt {
    std::mutex lock;
    bool givenUp = false;    // main thread: no longer waits for this attempt
    bool answered = false;   // worker: the result is on its way to the main thread
    PaStream* stream = nullptr;
    PaError error = paNoError;
    double rate = 0;
    float clientRate = 44100;
    std::int32_t frames = 0;
    std::atomic<bool> released{false};  // PortAudio holds nothing more of a given-up attempt
    std::shared_ptr<CallbackGate> gate;  // what PortAudio may call back into, kept alive here
    // Main thread only.
    Opened done;
    bool starting = false;

    // Worker thread: hands the result to the main thread, or, given up (or the main thread gone),
    // lets go of the stream here.
    void answer(const std::shared_ptr<LoopTaskQueue>& tasks, std::function<void()> task)
    {
        std::unique_lock guard(lock);
        if (!givenUp && tasks->post(std::move(task))) {
            answered = true;
            return;
        }
        givenUp = true;
        PaStream* left = error == paNoError ? stream : nullptr;
        guard.unlock();
        if (left) {
            StreamCloser::closeNow(left, false);
        }
        released = true;
    }
};

bool AudioStream::busy() const
{
    return closing() || (givenUp && !givenUp->released.load());
}

void AudioStream::open(AudioProfile& profile, float clientRate, PaStreamCallback* callback, std::shared_ptr<CallbackGate> gate,
                       Opened done, std::int32_t hostApiType, double deviceRate)
{
    if (profile.hostApiName == "ASIO") {
        const double limit = (static_cast<double>(profile.framesPerBuffer) - 2.0) / profile.sampleRate;
        profile.inputSuggestedLatency = std::min(profile.inputSuggestedLatency, limit);
        profile.outputSuggestedLatency = std::min(profile.outputSuggestedLatency, limit);
    }

    // A channel index beyond the opened channels would make the callback read past each frame:
    // open as many channels as it takes to reach it, as a selection does.
    std::int32_t channelIndex = profile.inputChannelIndex;
    std::uint32_t channels = profile.inputChannelCount;
    if (channels >= 1 && channelIndex < 0) {
        log::warn("Input channel #{} does not exist, capturing channel #0", channelIndex);
        channelIndex = 0;
    }
    if (channels >= 1 && static_cast<std::uint32_t>(channelIndex) >= channels) {
        log::warn("Input channel #{} is beyond the {} channels of the profile, opening {}", channelIndex, channels,
                  channelIndex + 1);
        channels = static_cast<std::uint32_t>(channelIndex) + 1;
    }

    const bool inputUsed = channels >= 1 && profile.inputDevice >= 0;
    const bool outputUsed = profile.outputChannelCount >= 1 && profile.outputDevice >= 0;
    const PaStreamParameters inputParameters{profile.inputDevice, static_cast<int>(channels),
                                             static_cast<PaSampleFormat>(profile.inputSampleFormat),
                                             profile.inputSuggestedLatency, nullptr};
    const PaStreamParameters outputParameters{profile.outputDevice, static_cast<int>(profile.outputChannelCount),
                                              static_cast<PaSampleFormat>(profile.outputSampleFormat),
                                              profile.outputSuggestedLatency, nullptr};
    running = false;
    lost = false;

    if (!inputUsed && !outputUsed) {
        reportFailure("No audio device to open: neither the input nor the output is available");
        done("音频流无效，输入输出设备均无效，无法启动音频流");
        return;
    }
    if (closer.wedged() || busy() || opening()) {
        reportFailure("The audio stream is not opened: PortAudio still holds a stream that never stopped");
        done(fmt::format("打开音频流失败: {}", "PortAudio is busy with a stream that never stopped"));
        return;
    }
    // Nothing calls back into the previous stream's parts any more: it closed, and no stream
    // given up is still in PortAudio.
    captureResampler.reset();
    playbackResampler.reset();

    PaError error = paNoError;
    if (profile.sampleRate <= 0)
        error = paInvalidSampleRate;
    else if (profile.framesPerBuffer == 0)
        error = paBufferTooSmall;
    else if (profile.framesPerBuffer > kMaxFramesPerBuffer)
        error = paBufferTooBig;
    else if ((inputUsed && profile.inputSampleFormat != paFloat32) || (outputUsed && profile.outputSampleFormat != paFloat32))
        error = paSampleFormatNotSupported;  // the callback reads and writes 32-bit floats only
    if (error != paNoError) {
        handle = nullptr;
        reportFailure(fmt::format("Failed to open the audio stream: {}", Pa_GetErrorText(error)));
        done(fmt::format("打开音频流失败: {}", Pa_GetErrorText(error)));
        return;
    }

    // The parts the callback uses are made here, before the stream can start, so it never allocates.
    const auto frames = static_cast<std::int32_t>(profile.framesPerBuffer);
    inputChannels = inputUsed ? static_cast<std::int32_t>(channels) : 0;
    outputChannels = outputUsed ? static_cast<std::int32_t>(profile.outputChannelCount) : 0;
    inputChannelIndex = channelIndex;
    if (inputUsed)
        captureBlock.resize(1, frames);

    attempt = std::make_shared<Attempt>();
    attempt->gate = std::move(gate);
    attempt->done = std::move(done);
    attempt->rate = profile.sampleRate;
    attempt->clientRate = clientRate;
    attempt->frames = frames;
    const std::optional<PaStreamParameters> in = inputUsed ? std::optional(inputParameters) : std::nullopt;
    const std::optional<PaStreamParameters> out = outputUsed ? std::optional(outputParameters) : std::nullopt;
    const std::uint32_t framesPerBuffer = profile.framesPerBuffer;
    const double profileRate = profile.sampleRate;
    uv_timer_start(attemptTimer.get(), &AudioStream::onAttemptTimeout, kOpenTimeout.count(), 0);
    std::thread([this, attempt = attempt, tasks = tasks, in, out, profileRate, framesPerBuffer, callback, hostApiType, deviceRate] {
        auto openAt = [&](double rate) {
            return Pa_OpenStream(&attempt->stream, in ? &*in : nullptr, out ? &*out : nullptr, rate, framesPerBuffer,
                                 paClipOff | paDitherOff, callback, attempt->gate.get());
        };
        double rate = profileRate;
        PaError error = openAt(rate);
        // A JACK client runs at the server's rate and cannot choose another; capture is converted
        // to the client rate anyway, so the stream follows the server.
        if (error == paInvalidSampleRate && hostApiType == paJACK && deviceRate > 0 && deviceRate != rate) {
            log::info("The JACK server runs at {} Hz, not at the profile's {} Hz: opening the stream at {} Hz", deviceRate,
                      profileRate, deviceRate);
            rate = deviceRate;
            error = openAt(rate);
        }
        {
            std::lock_guard guard(attempt->lock);
            attempt->error = error;
            attempt->rate = rate;
        }
        // The task runs only while the queue is open, that is while this stream exists.
        attempt->answer(tasks, [this, attempt] { opened(attempt); });
    }).detach();
}

// The open's result, back on the main thread: the start follows on a thread of its own.
void AudioStream::opened(const std::shared_ptr<Attempt>& result)
{
    if (result != attempt)
        return;  // given up meanwhile: its stream was handed to a closer
    uv_timer_stop(attemptTimer.get());
    if (result->error != paNoError) {
        attempt.reset();
        handle = nullptr;
        reportFailure(fmt::format("Failed to open the audio stream: {}", Pa_GetErrorText(result->error)));
        result->done(fmt::format("打开音频流失败: {}", Pa_GetErrorText(result->error)));
        return;
    }
    handle = result->stream;
    streamGate = result->gate;
    const std::int32_t frames = result->frames;
    if (inputChannels > 0)
        captureResampler = std::make_unique<StreamResampler>(1, result->rate, frames, result->clientRate, frames);
    if (outputChannels > 0)
        playbackResampler = std::make_unique<LivePlayback>(outputChannels, result->clientRate, result->rate,
                                                           livePlaybackCapacity(frames), frames);
    {
        std::lock_guard guard(result->lock);
        result->answered = false;
    }
    result->starting = true;
    uv_timer_start(attemptTimer.get(), &AudioStream::onAttemptTimeout, kStartTimeout.count(), 0);
    std::thread([this, result, tasks = tasks] {
        const PaError error = Pa_StartStream(result->stream);
        {
            std::lock_guard guard(result->lock);
            result->error = error;
        }
        result->answer(tasks, [this, result] { startedOrFailed(result); });
    }).detach();
}

void AudioStream::startedOrFailed(const std::shared_ptr<Attempt>& result)
{
    if (result != attempt)
        return;
    uv_timer_stop(attemptTimer.get());
    attempt.reset();
    if (result->error != paNoError) {
        reportFailure(fmt::format("Failed to start the audio stream: {}", Pa_GetErrorText(result->error)));
        result->done(fmt::format("启动音频流失败: {}", Pa_GetErrorText(result->error)));
        return;
    }
    running = true;
    lastFailure.clear();
    if (const PaStreamInfo* info = Pa_GetStreamInfo(handle)) {
        inputLatency = info->inputLatency;
        outputLatency = info->outputLatency;
        sampleRate = info->sampleRate;
    }
    result->done(fmt::format("音频流正常，{}声道输入，{}声道输出", inputChannels, outputChannels));
}

void AudioStream::onAttemptTimeout(uv_timer_t* timer)
{
    auto* self = static_cast<AudioStream*>(timer->data);
    if (!self->attempt)
        return;
    const bool starting = self->attempt->starting;
    const double seconds = static_cast<double>((starting ? kStartTimeout : kOpenTimeout).count()) / 1000.0;
    const Opened done = self->attempt->done;
    self->giveUp(starting ? "start" : "open");
    if (starting) {
        self->reportFailure(fmt::format("The audio stream did not start within {} s; leaving it behind", seconds));
        done(fmt::format("启动音频流失败: 音频流未能在{}秒内启动", seconds));
    } else {
        self->reportFailure(fmt::format("The audio stream did not open within {} s", seconds));
        done(fmt::format("打开音频流失败: 音频流未能在{}秒内打开", seconds));
    }
}

// Stops waiting for the open under way. While its worker is still in PortAudio, the worker lets
// go of what it gets; when its result is already queued, a closer of its own does.
void AudioStream::giveUp(const char* stage)
{
    std::shared_ptr<Attempt> left = std::move(attempt);
    attempt.reset();
    uv_timer_stop(attemptTimer.get());
    handle = nullptr;
    running = false;
    givenUp = left;
    std::unique_lock guard(left->lock);
    left->givenUp = true;
    if (!left->answered)
        return;
    PaStream* stream = left->error == paNoError ? left->stream : nullptr;
    guard.unlock();
    log::debug("Closing the audio stream whose {} was given up", stage);
    std::thread([left, stream] {
        if (stream) {
            StreamCloser::closeNow(stream, false);
        }
        left->released = true;
    }).detach();
}

// Open failures are logged once each: the engine retries every few seconds while no device is there.
void AudioStream::reportFailure(const std::string& line)
{
    if (line == lastFailure)
        return;
    lastFailure = line;
    log::err("{}", line);
}

void AudioStream::close()
{
    if (attempt) {
        giveUp("open");
        return;
    }
    PaStream* closing = handle;
    handle = nullptr;
    running = false;
    if (!closing) {
        // A lost stream may still be closing in the background: shutdown waits for it a while.
        closer.awaitAbandoned();
        return;
    }
    // Live audio held for the stream that stopped is never played; the next stream prefills afresh.
    if (closer.close(closing, streamGate))
        playbackResampler.reset();
}

void AudioStream::abandon()
{
    PaStream* closing = handle;
    handle = nullptr;
    running = false;
    lost = true;
    // Nothing the callback uses is replaced until it has closed. A stream whose server died is
    // closed without its callback thread being joined (that thread ended with the server), so the
    // last callback is ordered before the closer here.
    if (streamGate)
        streamGate->settle();
    closer.abandon(closing, streamGate);
}

}  // namespace brisant
