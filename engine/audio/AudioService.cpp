// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioService.h"

#include "audio/AudioBackends.h"
#include "audio/ProfileStore.h"
#include "core/Log.h"
#include "core/TraceRing.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace brisant {

namespace {

// How often the loop writes what the callback recorded.
constexpr std::uint64_t kCallbackLogIntervalMs = 20;
// Set when a stream is given up, and again after a failed retry, where it replaces that attempt's
// own error text.
constexpr const char* kLostStatus = "音频流中断，音频设备或音频服务无响应，正在尝试重新打开";

}  // namespace

AudioService::AudioService(uv_loop_t& loop, ClientOut& client, ConfigSection config)
    : deviceListener(std::make_unique<AudioDeviceChangeListenerImpl>(loop, ownJackClients)),
      loop(loop),
      client(client),
      config(std::move(config)),
      callbackRing(openTraceRing(kPaCallbackRingFile, sizeof(PaCallbackRecord))),
      tasks(std::make_shared<LoopTaskQueue>(&loop)),
      gate(std::make_shared<CallbackGate>(this)),
      player(loop, profile, statusSink, meters, callbackLog),
      stream(player, captureSink, meters, callbackLog, callbackRing, tasks)
{
    logTimer.init(uv_timer_init, &loop);
    logTimer->data = this;
    uv_timer_start(logTimer.get(), &AudioService::onLogTimer, kCallbackLogIntervalMs, kCallbackLogIntervalMs);
    // The loop ends when the engine asks, not because this timer stops.
    uv_unref(logTimer.asHandle());
    watchTimer.init(uv_timer_init, &loop);
    watchTimer->data = this;
    uv_timer_start(watchTimer.get(), &AudioService::onWatchTimer, StreamWatch::kIntervalMs, StreamWatch::kIntervalMs);
    uv_unref(watchTimer.asHandle());
    backends = makeAudioBackends(ownJackClients);
    stream.onLost = [this](const std::string& reason) {
        streamStoppedDelivering(fmt::format("The audio stream stopped delivering audio ({}): its device or sound server is gone; "
                                            "reopening it every {} s",
                                            reason, StreamWatch::kRetryIntervalMs / 1000));
    };
    initializeDriver();
    refreshDevices();
    loadProfile();
    deviceListener->onChange = [this] { onDeviceChanged(); };
    deviceListener->startMonitoring();
}

AudioService::~AudioService()
{
    // No status message: the front-end's connection is already gone when the engine shuts down.
    if (stream.handle || stream.opening())
        shutDownStream();
    terminateDriver();
    // An open given up may still start and call back: from here on it finds the gate closed. The
    // threads still waiting in a backend keep the gate, the task queue (closed) and their backend
    // alive.
    gate->close();
    tasks->close();
    backends.clear();
    deviceListener.reset();
    writeCallbackLog();
    logTimer.reset();
    watchTimer.reset();
}

void AudioService::onLogTimer(uv_timer_t* timer)
{
    auto* self = static_cast<AudioService*>(timer->data);
    self->writeCallbackLog();
    self->player.releaseRetiredChunks();
}

// ---- Driver and device lists -------------------------------------------------------------

void AudioService::initializeDriver()
{
    terminateDriver();
    catalogue.setBackends(backends);
    driverReady = true;
}

void AudioService::terminateDriver()
{
    if (!driverReady)
        return;
    if (stream.handle)
        closeStream();
    catalogue.clear();
    catalogue.setBackends({});
    driverReady = false;
}

void AudioService::refreshDevices()
{
    if (!driverReady) {
        catalogue.clear();
        return;
    }
    catalogue.refresh();
    for (const std::shared_ptr<AudioBackend>& backend : backends) {
        const AudioBackend::Failure failure = backend->lastFailure();
        if (failure.stage == AudioBackend::Failure::Stage::initialize)
            statusText = fmt::format("初始化音频驱动失败: {}", failure.text);
        else if (failure.stage == AudioBackend::Failure::Stage::terminate)
            statusText = fmt::format("终止音频驱动失败: {}", failure.text);
    }
}

void AudioService::reinitialize()
{
    // PortAudio cannot be restarted while an open is under way; streamOpened() calls this again
    // when it has finished.
    if (stream.opening()) {
        reinitializeWanted = true;
        return;
    }
    // Remembered before closing, because only a stream that was open is opened again at the end.
    const bool wasOpen = stream.handle != nullptr;
    if (wasOpen)
        closeStream();
    // With a fallback in use, the stored profile is applied again instead, so that its own devices
    // get another chance in the fresh lists.
    const AudioProfile kept = usingFallback ? storedProfile : profile;
    terminateDriver();
    initializeDriver();
    refreshDevices();
    useProfile(kept);
    if (wasOpen)
        openStream();
    // Also stops the blinking of the panel's refresh button.
    deviceChanged = false;
}

// ---- Stream ----------------------------------------------------------------------------------

void AudioService::openStream(std::function<void()> then)
{
    if (then)
        afterOpen.push_back(std::move(then));
    if (stream.opening()) {
        reopenWanted = true;
        return;
    }
    if (stream.handle)
        closeStream();
    BRISANT_ASSERT(stream.handle == nullptr, "Failed to stop an existing audio stream");
    watch.retryLater(uv_now(&loop));
    stream.open(profile, clientRate, catalogue, &AudioService::gatedCallback, gate,
                [this](const std::string& status) { streamOpened(status); });
}

void AudioService::streamOpened(const std::string& status)
{
    statusText = status;
    if (stream.started()) {
        player.streamStarted(stream.sampleRate);
        watch.streamStarted(uv_now(&loop));
    }
    // Set by retryStream() for a stream that had been lost. After a failed attempt the stream is
    // marked lost again, so the next retry still counts as bringing it back.
    if (resumingLostStream) {
        resumingLostStream = false;
        if (stream.started())
            log::info("The audio stream is back");
        else {
            stream.lost = true;
            statusText = kLostStatus;
        }
    }
    // Called again at the end of the attempt, since opening may itself have taken a while.
    watch.retryLater(uv_now(&loop));
    // The first open at start-up sends no status; later ones do.
    if (!startUpOpen)
        notifyStatus();
    startUpOpen = false;
    // Reinitialising goes first and drops a noted reopen, as it closes and reopens an open stream
    // itself.
    if (reinitializeWanted) {
        reinitializeWanted = false;
        reopenWanted = false;
        reinitialize();
    } else if (reopenWanted) {
        reopenWanted = false;
        openStream();
    }
    // If one of the calls above began another open, the waiting functions stay queued for its
    // result.
    if (stream.opening())
        return;
    std::vector<std::function<void()>> waiting;
    // Moved out before the calls, so a function that calls openStream() with a new continuation
    // adds to afterOpen and not to the list being walked.
    waiting.swap(afterOpen);
    for (auto& then : waiting)
        then();
}

void AudioService::closeStream()
{
    reopenWanted = false;
    if (stream.handle || stream.opening())
        shutDownStream();
    notifyStatus();
}

// The player is told before the stream goes. The destructor and retryStream() call this directly,
// without the status message that closeStream() adds.
void AudioService::shutDownStream()
{
    player.streamStopping();
    stream.close();
}

// ---- Stream watch and retry ---------------------------------------------------------------------

void AudioService::onWatchTimer(uv_timer_t* timer)
{
    static_cast<AudioService*>(timer->data)->watchStream(uv_now(timer->loop));
}

void AudioService::watchStream(std::uint64_t nowMs)
{
    switch (watch.look(nowMs, stream.started(), stream.sampleRate, !stream.busy() && !stream.opening())) {
    case StreamWatch::Verdict::fine: return;
    case StreamWatch::Verdict::retry: retryStream(); return;
    case StreamWatch::Verdict::silent:
        streamStoppedDelivering(fmt::format("The audio stream stopped delivering audio (no callback for {} ms): its device or sound server is gone; "
                                            "reopening it every {} s",
                                            watch.silentForMs(nowMs), StreamWatch::kRetryIntervalMs / 1000));
        return;
    case StreamWatch::Verdict::starved:
        streamStoppedDelivering(fmt::format("The audio stream's input has delivered nothing for {} s (its backend filled every "
                                            "callback's input with silence); reopening it",
                                            StreamWatch::kStarvedAfterSeconds));
        return;
    }
}

// A stream that brings no audio any more (or whose backend said it is lost) is given up at once,
// in bounded time, and opened afresh like one whose server went away.
void AudioService::streamStoppedDelivering(const std::string& line)
{
    log::warn("{}", line);
    player.streamStopping();
    stream.abandon();
    statusText = kLostStatus;
    // The reopening is left to a later tick of the watch timer.
    watch.retryLater(uv_now(&loop));
    notifyStatus();
}

// No stream runs: look for the devices afresh (a sound server that came up, a card plugged in)
// and open again. The device lists change under the panel only when the backends see other devices.
void AudioService::retryStream()
{
    const bool wasLost = stream.lost;
    std::vector<std::string> before;
    for (const DeviceEntry& device : catalogue.devices)
        before.push_back(device.name);
    const AudioProfile kept = usingFallback ? storedProfile : profile;
    if (stream.handle)
        shutDownStream();
    terminateDriver();
    initializeDriver();
    refreshDevices();
    std::vector<std::string> after;
    for (const DeviceEntry& device : catalogue.devices)
        after.push_back(device.name);
    useProfile(kept);
    resumingLostStream = wasLost;
    openStream();
    if (after != before)
        deviceListener->onDeviceAdded("audio backends");
}

void AudioService::gatedCallback(const float* input, float* output, unsigned long frameCount, const CallbackTime& time,
                                 std::uint32_t statusFlags, void* userData)
{
    auto* gate = static_cast<CallbackGate*>(userData);
    if (!gate) {
        CallbackLog::recordMissingUserData(__FILE__, __LINE__);
        return;
    }
    AudioService* service = gate->enter();
    if (!service)
        return;  // an open given up by a service that is gone
    streamCallback(input, output, frameCount, time, statusFlags, service);
    gate->leave();
}

void AudioService::streamCallback(const float* input, float* output, unsigned long frameCount, const CallbackTime& time,
                                  std::uint32_t statusFlags, void* userData)
{
    auto* instance = static_cast<AudioService*>(userData);
    if (!instance) {
        CallbackLog::recordMissingUserData(__FILE__, __LINE__);
        return;
    }
    instance->watch.callbackRan(frameCount, statusFlags);
    instance->stream.process(input, output, frameCount, time, statusFlags);
}

// ---- Chunk and live playback -------------------------------------------------------------------

void AudioService::onPlaybackUpdateBuffer(std::int32_t frameCount, std::int32_t channelCount, double sampleRate,
                                          const float* samples, bool interleaved)
{
    player.upload(frameCount, channelCount, sampleRate, samples, interleaved);
}

void AudioService::onPlaybackPlay(float start, float end)
{
    player.play(start, end);
}

void AudioService::onPlaybackSeek(float seconds)
{
    player.seek(seconds);
}

void AudioService::onPlaybackStop(float seconds)
{
    player.stop(seconds);
}

std::uint64_t AudioService::pushLivePlayback(std::int32_t frames, std::int32_t channels, double,
                                             const float* samples, bool interleaved)
{
    LivePlayback* live = stream.playbackResampler.get();
    // Without a live playback or with unusable input, no frames are accepted. The counts are
    // checked before the casts below, where a negative one would turn into a huge size.
    if (!live || frames <= 0 || channels <= 0 || !samples)
        return 0;
    return live->push(samples, static_cast<std::size_t>(frames), static_cast<std::size_t>(channels), interleaved);
}

// ---- Status --------------------------------------------------------------------------------------

void AudioService::notifyStatus()
{
    // Sending is allowed on the loop thread only; the fields are read there, when it runs.
    tasks->post([this] { client.sendAudioStatus(statusJson()); });
}

void AudioService::onDeviceChanged()
{
    // The listener calls this on its sources' threads, so the message is posted to the loop and
    // the flag is atomic.
    tasks->post([this] { client.sendDeviceChange(R"({"status":"changed"})"); });
    deviceChanged = true;
}

// Device names come from the profile, but channel counts and rate from the stream, so the report
// shows what was opened rather than what was asked for.
StatusReport AudioService::statusReport() const
{
    StatusReport report;
    report.hostApiName = catalogue.hostApiName(selectedHostApi);
    report.inputDeviceName = catalogue.deviceName(profile.inputDevice);
    report.outputDeviceName = catalogue.deviceName(profile.outputDevice);
    report.playbackChannelNumber = stream.outputChannels;
    report.recordingChannelIndex = stream.inputChannelIndex;
    report.recordingChannelNumber = stream.inputChannels;
    report.sampleRate = stream.sampleRate;
    report.status = statusText;
    return report;
}

}  // namespace brisant
