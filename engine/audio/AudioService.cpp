#include "audio/AudioService.h"

#include "audio/ProfileStore.h"
#include "config/ConfigService.h"
#include "core/Log.h"
#include "core/ServiceRegistry.h"
#include "core/TraceRing.h"
#include "websocket/WebsocketService.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace brisant {

namespace {

// How often the loop writes what the callback recorded.
constexpr std::uint64_t kCallbackLogIntervalMs = 20;

}  // namespace

AudioService::AudioService(EventManager& events)
    : deviceListener(std::make_unique<AudioDeviceChangeListenerImpl>()),
      callbackRing(openTraceRing(kPaCallbackRingFile, sizeof(PaCallbackRecord))),
      player(profile, statusSink, meters, callbackLog),
      stream(player, captureSink, meters, callbackLog, callbackRing),
      events(events)
{
    logTimer.init(uv_timer_init, uv_default_loop());
    logTimer->data = this;
    uv_timer_start(logTimer.get(), &AudioService::onLogTimer, kCallbackLogIntervalMs, kCallbackLogIntervalMs);
    // The loop ends when the engine asks, not because this timer stops.
    uv_unref(logTimer.asHandle());
    initializeDriver();
    refreshDevices();
    loadProfile();
    deviceListener->onChange = [this] { onDeviceChanged(); };
    deviceListener->startMonitoring();
}

AudioService::~AudioService()
{
    // No status message: the WebSocket service is already gone when the engine shuts down.
    if (stream.handle)
        shutDownStream();
    terminateDriver();
    deviceListener.reset();
    writeCallbackLog();
    logTimer.reset();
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
    const PaError error = Pa_Initialize();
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
    if (stream.handle)
        closeStream();
    catalogue.clear();
    if (stream.wedged()) {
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
    const bool wasOpen = stream.handle != nullptr;
    if (wasOpen)
        closeStream();
    const AudioProfile kept = profile;
    terminateDriver();
    initializeDriver();
    refreshDevices();
    applyProfile(kept);
    if (wasOpen)
        openStream();
    deviceChanged = false;
}

// ---- Profile -------------------------------------------------------------------------------

AudioProfile AudioService::makeDefaultProfile()
{
    return ProfileStore::makeDefaultProfile();
}

void AudioService::loadProfile()
{
    const auto* config = findServiceAs<ConfigService>("Config");
    if (!config) {
        log::err("ConfigService is not available");
        return;
    }
    const ProfileStore::Loaded loaded = ProfileStore::load(*config, makeDefaultProfile());
    if (loaded.failure)
        statusText = fmt::format("加载配置文件失败: {}", *loaded.failure);
    applyProfile(loaded.profile);
    log::info("Using config profile...");
}

void AudioService::saveProfile()
{
    ProfileStore::save(profile);
}

void AudioService::applyProfile(const AudioProfile& p)
{
    profile = p;
    for (std::size_t i = 0; i < catalogue.hostApis.size(); ++i)
        if (catalogue.hostApis[i].type == profile.hostApiType) {
            selectedHostApi = static_cast<std::int32_t>(i);
            break;
        }
    selectedInputChannel = profile.inputChannelIndex;
    auto findDevice = [this](const std::string& name, std::int32_t& device) {
        if (name.empty())
            return;
        for (std::size_t i = 0; i < catalogue.devices.size(); ++i)
            if (catalogue.devices[i].name == name) {
                device = static_cast<std::int32_t>(i);
                return;
            }
    };
    findDevice(profile.inputDeviceName, profile.inputDevice);
    findDevice(profile.outputDeviceName, profile.outputDevice);
    selectedInputDevice = profile.inputDevice;
    selectedOutputDevice = profile.outputDevice;
    auto findCandidate = [](const std::vector<double>& candidates, double value, std::int32_t& selected) {
        if (auto at = std::find(candidates.begin(), candidates.end(), value); at != candidates.end())
            selected = static_cast<std::int32_t>(at - candidates.begin());
    };
    findCandidate(catalogue.bufferSizes, profile.framesPerBuffer, selectedBufferSize);
    findCandidate(catalogue.sampleRates, profile.sampleRate, selectedSampleRate);
    saveProfile();
}

AudioProfile AudioService::makeProfileFromSelection()
{
    AudioProfile p;
    auto validIndex = [](std::int32_t index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; };
    if (validIndex(selectedBufferSize, catalogue.bufferSizes.size()))
        p.framesPerBuffer = static_cast<std::uint32_t>(catalogue.bufferSizes[selectedBufferSize]);
    if (validIndex(selectedSampleRate, catalogue.sampleRates.size()))
        p.sampleRate = static_cast<std::int32_t>(catalogue.sampleRates[selectedSampleRate]);
    if (validIndex(selectedHostApi, catalogue.hostApis.size())) {
        p.hostApiType = catalogue.hostApis[selectedHostApi].type;
        p.hostApiName = catalogue.hostApis[selectedHostApi].name;
    }
    p.inputChannelIndex = selectedInputChannel;
    p.inputDevice = selectedInputDevice;
    if (validIndex(selectedInputDevice, catalogue.devices.size())) {
        const DeviceEntry& device = catalogue.devices[selectedInputDevice];
        const std::int64_t needed = static_cast<std::int64_t>(selectedInputChannel) + 1;
        p.inputChannelCount = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::min<std::int64_t>(device.maxInputChannels, needed), 0, INT32_MAX));
        p.inputSampleFormat = 1;
        p.inputSuggestedLatency = device.defaultLowInputLatency;
    } else {
        p.inputChannelCount = 0;
    }
    p.outputDevice = selectedOutputDevice;
    if (validIndex(selectedOutputDevice, catalogue.devices.size())) {
        const DeviceEntry& device = catalogue.devices[selectedOutputDevice];
        p.outputChannelCount = static_cast<std::uint32_t>(std::clamp(device.maxOutputChannels, 0, 2));
        p.outputSampleFormat = 1;
        p.outputSuggestedLatency = device.defaultLowOutputLatency;
    } else {
        p.outputChannelCount = 0;
    }
    p.playbackLatencySecond = profile.playbackLatencySecond;
    return p;
}

// ---- Selection -------------------------------------------------------------------------------

void AudioService::rebuildFromSelection()
{
    applyProfile(makeProfileFromSelection());
    openStream();
}

void AudioService::selectHostApi(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.hostApis.size() || catalogue.hostApis[index].deviceCount < 1) {
        log::warn("Host API #{} is not available.", index);
        return;
    }
    log::debug("Selecting Host API #{}: {}", index, catalogue.hostApis[index].name);
    selectedHostApi = index;
    selectedInputDevice = catalogue.hostApis[index].defaultInputDevice;
    selectedOutputDevice = catalogue.hostApis[index].defaultOutputDevice;
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    selectedInputChannel = 0;
    rebuildFromSelection();
}

void AudioService::selectInputDevice(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.devices.size()) {
        log::warn("Input device #{} is not available.", index);
        return;
    }
    log::debug("Selecting Input Device #{}: {}", index, catalogue.devices[index].name);
    selectedInputDevice = index;
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    selectedInputChannel = 0;
    rebuildFromSelection();
}

void AudioService::selectOutputDevice(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.devices.size()) {
        log::warn("Output device #{} is not available.", index);
        return;
    }
    log::debug("Selecting Output Device #{}: {}", index, catalogue.devices[index].name);
    selectedOutputDevice = index;
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    rebuildFromSelection();
}

void AudioService::selectBufferSize(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.bufferSizes.size()) {
        log::warn("Buffer Size #{} is not available.", index);
        return;
    }
    log::debug("Selecting Buffer Size #{}: {}", index, catalogue.bufferSizes[index]);
    selectedBufferSize = index;
    rebuildFromSelection();
}

void AudioService::selectSampleRate(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.sampleRates.size()) {
        log::warn("Sample Rate #{} is not available.", index);
        return;
    }
    log::debug("Selecting Sample Rate #{}: {}", index, catalogue.sampleRates[index]);
    selectedSampleRate = index;
    rebuildFromSelection();
}

void AudioService::selectInputChannel(std::int32_t channel)
{
    if (selectedInputDevice < 0 || static_cast<std::size_t>(selectedInputDevice) >= catalogue.devices.size()) {
        log::warn("Current Input Device is Invalid");
        return;
    }
    if (channel < 0 || channel >= catalogue.devices[selectedInputDevice].maxInputChannels) {
        log::warn("Current Input Device does not have channel #{}", channel);
        return;
    }
    selectedInputChannel = channel;
    rebuildFromSelection();
}

// ---- Stream ----------------------------------------------------------------------------------

void AudioService::openStream()
{
    if (stream.handle)
        closeStream();
    BRISANT_ASSERT(stream.handle == nullptr, "Failed to stop an existing audio stream");
    statusText = stream.open(profile, clientRate, &AudioService::streamCallback, this);
    if (stream.started())
        player.streamStarted(stream.sampleRate);
    notifyStatus();
}

void AudioService::closeStream()
{
    if (stream.handle)
        shutDownStream();
    notifyStatus();
}

void AudioService::shutDownStream()
{
    player.streamStopping();
    stream.close();
}

int AudioService::streamCallback(const void* input, void* output, unsigned long frameCount,
                                 const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData)
{
    auto* instance = static_cast<AudioService*>(userData);
    if (!instance) {
        CallbackLog::recordMissingUserData(__FILE__, __LINE__);
        return paContinue;
    }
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
    auto* websocket = findServiceAs<WebsocketService>("Websocket");
    if (!websocket)
        return;
    // Sending is allowed on the loop thread only; the fields are read there, when it runs.
    websocket->defer([this] {
        if (auto* loopWebsocket = findServiceAs<WebsocketService>("Websocket"))
            loopWebsocket->sendAudioStatus(statusJson());
    });
}

void AudioService::draw(Gui&)
{
    panel.draw(*this);
}

void AudioService::onDeviceChanged()
{
    if (auto* websocket = findServiceAs<WebsocketService>("Websocket"))
        websocket->defer([websocket] { websocket->sendDeviceChange(R"({"status":"changed"})"); });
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
