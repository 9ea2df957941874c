// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioService.h"

#include "audio/ProfileStore.h"
#include "audio/SoundLibraryNoise.h"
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
constexpr const char* kLostStatus = "音频流中断，音频设备或音频服务无响应，正在尝试重新打开";

}  // namespace

AudioService::AudioService(uv_loop_t& loop, ClientOut& client, ConfigSection config)
    : deviceListener(std::make_unique<AudioDeviceChangeListenerImpl>(loop)),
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
    initializeDriver();
    refreshDevices();
    loadProfile();
    deviceListener->onChange = [this] { onDeviceChanged(); };
    deviceListener->startMonitoring();
}

AudioService::~AudioService()
{
    // No status message: the front-end's connection is already gone when the engine shuts down.
    if (stream.handle || stream.closing() || stream.opening())
        shutDownStream();
    terminateDriver();
    // A stream left behind may still call back: from here on it finds the gate closed. The
    // threads still waiting in PortAudio keep the gate and the task queue (closed) alive.
    gate->close();
    tasks->close();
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
    SoundLibraryNoise::install();
    const PaError error = Pa_Initialize();
    // Said once: PortAudio looks again every few seconds while no stream runs.
    if (const std::uint64_t noise = SoundLibraryNoise::takeCount(); noise > 0 && !libraryNoiseReported) {
        log::info("The ALSA and JACK libraries printed {} messages while PortAudio looked for devices (not shown)", noise);
        libraryNoiseReported = true;
    }
    if (error == paNoError) {
        driverReady = true;
        return;
    }
    log::err("Fail to initialize portaudio: {}", Pa_GetErrorText(error));
    statusText = fmt::format("初始化音频驱动失败: {}", Pa_GetErrorText(error));
}

void AudioService::terminateDriver()
{
    if (!driverReady)
        return;
    if (stream.handle || stream.closing())
        closeStream();
    catalogue.clear();
    if (stream.wedged() || stream.busy()) {
        // Terminating would try to close the stream that never stopped, and hang like it.
        log::err("PortAudio is left initialised: one of its streams did not stop");
        driverReady = false;
        return;
    }
    const PaError error = Pa_Terminate();
    if (error == paNoError) {
        driverReady = false;
        return;
    }
    log::err("Fail to de-initialize portaudio: {}", Pa_GetErrorText(error));
    statusText = fmt::format("终止音频驱动失败: {}", Pa_GetErrorText(error));
}

void AudioService::refreshDevices()
{
    catalogue.refresh();
}

void AudioService::reinitialize()
{
    if (stream.opening()) {
        reinitializeWanted = true;
        return;
    }
    const bool wasOpen = stream.handle != nullptr;
    if (wasOpen)
        closeStream();
    const AudioProfile kept = usingFallback ? storedProfile : profile;
    terminateDriver();
    initializeDriver();
    refreshDevices();
    useProfile(kept);
    if (wasOpen)
        openStream();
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
    if (stream.handle || stream.closing())
        closeStream();
    BRISANT_ASSERT(stream.handle == nullptr, "Failed to stop an existing audio stream");
    const std::int32_t device = profile.inputChannelCount > 0 && catalogue.validDevice(profile.inputDevice) ? profile.inputDevice
                                                                                                           : profile.outputDevice;
    const double deviceRate = catalogue.validDevice(device) ? catalogue.devices[static_cast<std::size_t>(device)].defaultSampleRate : 0;
    watch.retryLater(uv_now(&loop));
    stream.open(profile, clientRate, &AudioService::gatedCallback, gate, [this](const std::string& status) { streamOpened(status); },
                catalogue.hostApiTypeOf(device), deviceRate);
}

void AudioService::streamOpened(const std::string& status)
{
    statusText = status;
    if (stream.started()) {
        player.streamStarted(stream.sampleRate);
        watch.streamStarted(uv_now(&loop));
    }
    if (resumingLostStream) {
        resumingLostStream = false;
        if (stream.started())
            log::info("The audio stream is back");
        else {
            stream.lost = true;
            statusText = kLostStatus;
        }
    }
    watch.retryLater(uv_now(&loop));
    if (!startUpOpen)
        notifyStatus();
    startUpOpen = false;
    if (reinitializeWanted) {
        reinitializeWanted = false;
        reopenWanted = false;
        reinitialize();
    } else if (reopenWanted) {
        reopenWanted = false;
        openStream();
    }
    if (stream.opening())
        return;
    std::vector<std::function<void()>> waiting;
    waiting.swap(afterOpen);
    for (auto& then : waiting)
        then();
}

void AudioService::closeStream()
{
    reopenWanted = false;
    if (stream.handle || stream.closing() || stream.opening())
        shutDownStream();
    notifyStatus();
}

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
    switch (watch.look(nowMs, stream.started(), stream.sampleRate, !stream.wedged() && !stream.busy() && !stream.opening())) {
    case StreamWatch::Verdict::fine: return;
    case StreamWatch::Verdict::retry: retryStream(); return;
    case StreamWatch::Verdict::silent:
        streamStoppedDelivering(fmt::format("The audio stream stopped delivering audio (no callback for {} ms): its device or sound server is gone; "
                                            "reopening it every {} s",
                                            watch.silentForMs(nowMs), StreamWatch::kRetryIntervalMs / 1000));
        return;
    case StreamWatch::Verdict::starved:
        streamStoppedDelivering(fmt::format("The audio stream's input has delivered nothing for {} s (PortAudio filled every "
                                            "callback's input with silence); reopening it",
                                            StreamWatch::kStarvedAfterSeconds));
        return;
    }
}

// A stream that brings no audio any more is given up without waiting for PortAudio, and opened
// afresh like one whose server went away.
void AudioService::streamStoppedDelivering(const std::string& line)
{
    log::warn("{}", line);
    player.streamStopping();
    stream.abandon();
    statusText = kLostStatus;
    watch.retryLater(uv_now(&loop));
    notifyStatus();
}

// No stream runs: look for the devices afresh (a sound server that came up, a card plugged in)
// and open again. The device lists change under the panel only when PortAudio sees other devices.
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
        deviceListener->onDeviceAdded("PortAudio");
}

int AudioService::gatedCallback(const void* input, void* output, unsigned long frameCount,
                                const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData)
{
    auto* gate = static_cast<CallbackGate*>(userData);
    if (!gate) {
        CallbackLog::recordMissingUserData(__FILE__, __LINE__);
        return paContinue;
    }
    AudioService* service = gate->enter();
    if (!service)
        return paAbort;  // a stream left behind by a service that is gone
    const int result = streamCallback(input, output, frameCount, timeInfo, statusFlags, service);
    gate->leave();
    return result;
}

int AudioService::streamCallback(const void* input, void* output, unsigned long frameCount,
                                 const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData)
{
    auto* instance = static_cast<AudioService*>(userData);
    if (!instance) {
        CallbackLog::recordMissingUserData(__FILE__, __LINE__);
        return paContinue;
    }
    instance->watch.callbackRan(frameCount, statusFlags);
    instance->stream.process(static_cast<const float*>(input), static_cast<float*>(output), frameCount, timeInfo, statusFlags);
    return paContinue;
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
    tasks->post([this] { client.sendDeviceChange(R"({"status":"changed"})"); });
    deviceChanged = true;
}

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
