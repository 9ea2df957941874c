// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioStream.h"

#include "audio/DeviceCatalogue.h"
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

// A backend's open and start can block for good (a server that hangs); an ordinary open takes
// well under a second even on a loaded machine.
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

// One open and start, shared by the main thread and the thread that waits in the backend for it.
// The worker hands its result back through the task queue unless the main thread gave the
// attempt up first; then the worker lets go of whatever it opened or started by itself.
struct AudioStream::Attempt {
    std::mutex lock;
    bool givenUp = false;    // main thread: no longer waits for this attempt
    bool answered = false;   // worker: the result is on its way to the main thread
    std::unique_ptr<BackendStream> stream;
    std::string error;
    bool failed = false;
    StreamFormat format;
    float clientRate = 44100;
    std::atomic<bool> released{false};  // the backend holds nothing more of a given-up attempt
    std::shared_ptr<AudioBackend> backend;  // kept alive while its open runs
    std::shared_ptr<CallbackGate> gate;     // what the stream may call back into, kept alive here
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
        std::unique_ptr<BackendStream> left = std::move(stream);
        guard.unlock();
        left.reset();
        released = true;
    }
};

bool AudioStream::busy() const
{
    return givenUp && !givenUp->released.load();
}

void AudioStream::open(AudioProfile& profile, float clientRate, const DeviceCatalogue& catalogue, AudioCallback callback,
                       std::shared_ptr<CallbackGate> gate, Opened done)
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
    running = false;
    lost = false;

    if (!inputUsed && !outputUsed) {
        reportFailure("No audio device to open: neither the input nor the output is available");
        done("音频流无效，输入输出设备均无效，无法启动音频流");
        return;
    }
    if (busy() || opening()) {
        reportFailure("The audio stream is not opened: a stream given up is still being let go of");
        done(fmt::format("打开音频流失败: {}", "a stream given up is still being let go of"));
        return;
    }
    // Nothing calls back into the previous stream's parts any more: it closed, and no stream
    // given up is still in its backend.
    captureResampler.reset();
    playbackResampler.reset();

    StreamRequest request;
    std::int32_t inputLocal = -1;
    std::int32_t outputLocal = -1;
    const std::shared_ptr<AudioBackend> inputBackend = inputUsed ? catalogue.backendOf(profile.inputDevice, inputLocal) : nullptr;
    const std::shared_ptr<AudioBackend> outputBackend = outputUsed ? catalogue.backendOf(profile.outputDevice, outputLocal) : nullptr;
    std::string error;
    if (profile.sampleRate <= 0)
        error = "Invalid sample rate";
    else if (profile.framesPerBuffer == 0)
        error = "Buffer too small";
    else if (profile.framesPerBuffer > kMaxFramesPerBuffer)
        error = "Buffer too big";
    else if ((inputUsed && profile.inputSampleFormat != 1) || (outputUsed && profile.outputSampleFormat != 1))
        error = "Sample format not supported";  // the callback reads and writes 32-bit floats only
    else if ((inputUsed && !inputBackend) || (outputUsed && !outputBackend))
        error = "Invalid device";
    else if (inputBackend && outputBackend && inputBackend != outputBackend)
        error = "Illegal combination of I/O devices";
    std::shared_ptr<AudioBackend> owned = inputBackend ? inputBackend : outputBackend;
    if (!error.empty()) {
        handle.reset();
        reportFailure(fmt::format("Failed to open the audio stream: {}", error));
        done(fmt::format("打开音频流失败: {}", error));
        return;
    }
    request.inputDevice = inputUsed ? inputLocal : -1;
    request.inputChannels = inputUsed ? static_cast<std::int32_t>(channels) : 0;
    request.outputDevice = outputUsed ? outputLocal : -1;
    request.outputChannels = outputUsed ? static_cast<std::int32_t>(profile.outputChannelCount) : 0;
    request.sampleRate = profile.sampleRate;
    request.framesPerBuffer = profile.framesPerBuffer;
    request.inputLatency = profile.inputSuggestedLatency;
    request.outputLatency = profile.outputSuggestedLatency;

    inputChannels = request.inputChannels;
    outputChannels = request.outputChannels;
    inputChannelIndex = channelIndex;

    attempt = std::make_shared<Attempt>();
    attempt->gate = std::move(gate);
    attempt->done = std::move(done);
    attempt->clientRate = clientRate;
    attempt->backend = std::move(owned);
    const std::uint64_t opened = ++generation;
    uv_timer_start(attemptTimer.get(), &AudioStream::onAttemptTimeout, kOpenTimeout.count(), 0);
    // The loss is handed to the loop; one of an earlier stream is no news.
    StreamLost toldLost = [tasks = tasks, this, opened](const std::string& reason) {
        tasks->post([this, opened, reason] {
            if (opened == generation && handle && onLost)
                onLost(reason);
        });
    };
    std::thread([this, attempt = attempt, tasks = tasks, request, callback, toldLost] {
        std::string failure;
        std::unique_ptr<BackendStream> stream = attempt->backend->open(request, callback, attempt->gate.get(), toldLost, failure);
        {
            std::lock_guard guard(attempt->lock);
            attempt->failed = stream == nullptr;
            attempt->error = failure;
            if (stream)
                attempt->format = stream->format();
            attempt->stream = std::move(stream);
        }
        // The task runs only while the queue is open, that is while this stream exists.
        attempt->answer(tasks, [this, attempt] { openedOrFailed(attempt); });
    }).detach();
}

// The open's result, back on the main thread: the start follows on a thread of its own.
void AudioStream::openedOrFailed(const std::shared_ptr<Attempt>& result)
{
    if (result != attempt)
        return;  // given up meanwhile: its worker lets go of the stream
    uv_timer_stop(attemptTimer.get());
    if (result->failed) {
        attempt.reset();
        handle.reset();
        reportFailure(fmt::format("Failed to open the audio stream: {}", result->error));
        result->done(fmt::format("打开音频流失败: {}", result->error));
        return;
    }
    // The parts the callback uses are made here, before the stream can start, so it never
    // allocates: at the rate and period the backend granted.
    const StreamFormat format = result->format;
    const auto frames = static_cast<std::int32_t>(std::max<std::uint32_t>(format.framesPerBuffer, 1));
    if (inputChannels > 0) {
        captureBlock.resize(1, frames);
        captureResampler = std::make_unique<StreamResampler>(1, format.sampleRate, frames, result->clientRate, frames);
    }
    if (outputChannels > 0)
        playbackResampler = std::make_unique<LivePlayback>(outputChannels, result->clientRate, format.sampleRate,
                                                           livePlaybackCapacity(static_cast<std::size_t>(frames)), frames);
    {
        std::lock_guard guard(result->lock);
        result->answered = false;
    }
    result->starting = true;
    uv_timer_start(attemptTimer.get(), &AudioStream::onAttemptTimeout, kStartTimeout.count(), 0);
    std::thread([this, result, tasks = tasks] {
        std::string failure;
        BackendStream* stream = nullptr;
        {
            std::lock_guard guard(result->lock);
            stream = result->stream.get();
        }
        // Without the lock: a server that does not answer holds the start, and the main thread
        // must be free to give it up (it leaves the stream to this thread until answered).
        const bool ok = stream && stream->start(failure);
        {
            std::lock_guard guard(result->lock);
            result->failed = !ok;
            result->error = failure;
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
    {
        std::lock_guard guard(result->lock);
        handle = std::move(result->stream);
    }
    if (result->failed) {
        reportFailure(fmt::format("Failed to start the audio stream: {}", result->error));
        result->done(fmt::format("启动音频流失败: {}", result->error));
        return;
    }
    running = true;
    lastFailure.clear();
    const StreamFormat format = handle->format();
    inputLatency = format.inputLatency;
    outputLatency = format.outputLatency;
    sampleRate = format.sampleRate;
    log::debug("The audio stream runs at {} Hz, {} frames a period", format.sampleRate, format.framesPerBuffer);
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
    self->giveUp();
    if (starting) {
        self->reportFailure(fmt::format("The audio stream did not start within {} s; leaving it behind", seconds));
        done(fmt::format("启动音频流失败: 音频流未能在{}秒内启动", seconds));
    } else {
        self->reportFailure(fmt::format("The audio stream did not open within {} s", seconds));
        done(fmt::format("打开音频流失败: 音频流未能在{}秒内打开", seconds));
    }
}

// Stops waiting for the open under way. While its worker is still in the backend, the worker lets
// go of what it gets; when its result is already queued, it is let go of here (bounded).
void AudioStream::giveUp()
{
    std::shared_ptr<Attempt> left = std::move(attempt);
    attempt.reset();
    uv_timer_stop(attemptTimer.get());
    handle.reset();
    running = false;
    givenUp = left;
    std::unique_lock guard(left->lock);
    left->givenUp = true;
    if (!left->answered)
        return;
    std::unique_ptr<BackendStream> stream = std::move(left->stream);
    guard.unlock();
    stream.reset();
    left->released = true;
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
        giveUp();
        return;
    }
    running = false;
    if (!handle)
        return;
    handle->stop();
    handle.reset();
    // Live audio held for the stream that stopped is never played; the next stream prefills afresh.
    playbackResampler.reset();
}

void AudioStream::abandon()
{
    lost = true;
    running = false;
    if (!handle)
        return;
    // After stop the callback does not run again: what it used may be replaced.
    handle->stop();
    handle.reset();
}

}  // namespace brisant
