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
// A running stream is looked at every quarter second; one whose callbacks stopped for longer than
// a loaded machine ever delays them has lost its device or server. No stream running: PortAudio
// looks for the devices again every few seconds.
constexpr std::uint64_t kWatchIntervalMs = 250;
constexpr std::uint64_t kLostAfterMs = 1200;
constexpr std::uint64_t kFirstCallbackWithinMs = 5000;
constexpr std::uint64_t kRetryIntervalMs = 3000;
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
    uv_timer_start(watchTimer.get(), &AudioService::onWatchTimer, kWatchIntervalMs, kWatchIntervalMs);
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

// ---- Profile -------------------------------------------------------------------------------

AudioProfile AudioService::makeDefaultProfile()
{
    return ProfileStore::makeDefaultProfile(catalogue);
}

void AudioService::loadProfile()
{
    const ProfileStore::Loaded loaded = ProfileStore::load(config, makeDefaultProfile());
    if (loaded.failure)
        statusText = fmt::format("加载配置文件失败: {}", *loaded.failure);
    useProfile(loaded.profile);
    log::info("Using config profile...");
}

void AudioService::useProfile(const AudioProfile& chosen)
{
    storedProfile = chosen;
    if (std::optional<AudioProfile> found = findDevicesOf(chosen)) {
        if (usingFallback)
            log::info("The audio devices of the stored profile are back");
        usingFallback = false;
        applyProfile(*found);
        return;
    }
    // The default devices stand in. Their lookup failures were said when the profile was loaded.
    AudioProfile fallback = ProfileStore::makeDefaultProfile(catalogue, hostApiIndexOf(chosen.hostApiType), true);
    fallback.sampleRate = chosen.sampleRate;
    fallback.framesPerBuffer = chosen.framesPerBuffer;
    fallback.playbackLatencySecond = chosen.playbackLatencySecond;
    if (!ProfileStore::hasDevices(chosen)) {
        // Nothing chosen yet (a first start, or a profile stored without devices): the default
        // devices are the choice, stored as soon as there are any.
        if (ProfileStore::hasDevices(fallback)) {
            applyProfile(fallback);
            return;
        }
        usingFallback = true;
        applyProfile(fallback, false);
        return;
    }
    // The user's choice stays stored: the devices may come back (a server that starts late, a
    // card plugged in again), and then it is used again.
    const std::string missing = fmt::format("input \"{}\", output \"{}\"", describeDevice(chosen.inputDeviceName, chosen.inputDevice),
                                            describeDevice(chosen.outputDeviceName, chosen.outputDevice));
    if (!usingFallback || missing != missingDevices)
        log::warn("The stored audio devices ({}) are not available; using the default devices for this run", missing);
    usingFallback = true;
    missingDevices = missing;
    applyProfile(fallback, false);
}

std::string AudioService::describeDevice(const std::string& name, std::int32_t index)
{
    return name.empty() ? fmt::format("#{}", index) : name;
}

std::int32_t AudioService::hostApiIndexOf(std::int32_t type) const
{
    for (std::size_t i = 0; i < catalogue.hostApis.size(); ++i)
        if (catalogue.hostApis[i].type == type)
            return static_cast<std::int32_t>(i);
    return -1;
}

// The profile with its devices found in the catalogue: by name first (on the profile's host API,
// then on any), by index for a profile stored without names. Empty when a side it uses has no
// device any more, or when it uses no side at all. Latencies the engine chose for the devices
// are chosen again (an ALSA plugin device stored with PortAudio's low latency gets the floor).
std::optional<AudioProfile> AudioService::findDevicesOf(const AudioProfile& stored) const
{
    if (!ProfileStore::hasDevices(stored))
        return std::nullopt;
    AudioProfile p = stored;
    auto find = [&](const std::string& name, std::int32_t& device, std::string& storedName, std::uint32_t channels,
                    double& latency, bool input) {
        if (device < 0 || channels == 0)
            return true;
        const std::int32_t found = name.empty() ? (catalogue.hasChannels(device, input) ? device : -1)
                                                : catalogue.findDevice(name, stored.hostApiType, input);
        if (found < 0)
            return false;
        if (catalogue.isAutomaticLatency(latency, found, input))
            latency = catalogue.automaticLatency(found, input);
        device = found;
        storedName = catalogue.nameOf(found);
        return true;
    };
    if (!find(stored.inputDeviceName, p.inputDevice, p.inputDeviceName, p.inputChannelCount, p.inputSuggestedLatency, true) ||
        !find(stored.outputDeviceName, p.outputDevice, p.outputDeviceName, p.outputChannelCount, p.outputSuggestedLatency, false))
        return std::nullopt;
    if (const std::int32_t type = catalogue.hostApiTypeOf(p.inputDevice >= 0 ? p.inputDevice : p.outputDevice); type >= 0) {
        p.hostApiType = type;
        p.hostApiName = catalogue.hostApiName(hostApiIndexOf(type));
    }
    return p;
}

void AudioService::saveProfile()
{
    ProfileStore::save(config, profile);
}

void AudioService::applyProfile(const AudioProfile& p, bool store)
{
    profile = p;
    for (std::size_t i = 0; i < catalogue.hostApis.size(); ++i)
        if (catalogue.hostApis[i].type == profile.hostApiType) {
            selectedHostApi = static_cast<std::int32_t>(i);
            break;
        }
    selectedInputChannel = profile.inputChannelIndex;
    auto findDevice = [this](const std::string& name, std::int32_t& device, bool input) {
        if (name.empty())
            return;
        if (const std::int32_t found = catalogue.findDevice(name, profile.hostApiType, input); found >= 0)
            device = found;
    };
    findDevice(profile.inputDeviceName, profile.inputDevice, true);
    findDevice(profile.outputDeviceName, profile.outputDevice, false);
    selectedInputDevice = profile.inputDevice;
    selectedOutputDevice = profile.outputDevice;
    auto findCandidate = [](const std::vector<double>& candidates, double value, std::int32_t& selected) {
        if (auto at = std::find(candidates.begin(), candidates.end(), value); at != candidates.end())
            selected = static_cast<std::int32_t>(at - candidates.begin());
    };
    findCandidate(catalogue.bufferSizes, profile.framesPerBuffer, selectedBufferSize);
    findCandidate(catalogue.sampleRates, profile.sampleRate, selectedSampleRate);
    if (store) {
        storedProfile = profile;
        usingFallback = false;
        saveProfile();
    }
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
        p.inputDeviceName = device.name;
        p.inputSuggestedLatency = keptLatency(profile.inputSuggestedLatency, profile.inputDevice, selectedInputDevice, true);
    } else {
        p.inputChannelCount = 0;
    }
    p.outputDevice = selectedOutputDevice;
    if (validIndex(selectedOutputDevice, catalogue.devices.size())) {
        const DeviceEntry& device = catalogue.devices[selectedOutputDevice];
        p.outputChannelCount = static_cast<std::uint32_t>(std::clamp(device.maxOutputChannels, 0, 2));
        p.outputSampleFormat = 1;
        p.outputDeviceName = device.name;
        p.outputSuggestedLatency = keptLatency(profile.outputSuggestedLatency, profile.outputDevice, selectedOutputDevice, false);
    } else {
        p.outputChannelCount = 0;
    }
    p.playbackLatencySecond = profile.playbackLatencySecond;
    return p;
}

// A latency the user or the configuration chose stays when the device changes; one the engine
// chose for the previous device is chosen afresh for the new one.
double AudioService::keptLatency(double current, std::int32_t previousDevice, std::int32_t device, bool input) const
{
    if (catalogue.validDevice(previousDevice) && !catalogue.isAutomaticLatency(current, previousDevice, input))
        return current;
    return catalogue.automaticLatency(device, input);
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
    nextRetryMs = uv_now(&loop) + kRetryIntervalMs;
    stream.open(profile, clientRate, &AudioService::gatedCallback, gate, [this](const std::string& status) { streamOpened(status); },
                catalogue.hostApiTypeOf(device), deviceRate);
}

void AudioService::streamOpened(const std::string& status)
{
    statusText = status;
    if (stream.started()) {
        player.streamStarted(stream.sampleRate);
        watchedCallbacks = callbacks.load(std::memory_order_relaxed);
        lastCallbackSeenMs = uv_now(&loop);
        firstCallbackSeen = false;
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
    nextRetryMs = uv_now(&loop) + kRetryIntervalMs;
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
    if (stream.started()) {
        const std::uint64_t seen = callbacks.load(std::memory_order_relaxed);
        if (seen != watchedCallbacks) {
            firstCallbackSeen = firstCallbackSeen || seen > watchedCallbacks;
            watchedCallbacks = seen;
            lastCallbackSeenMs = nowMs;
            return;
        }
        // The first callback of a stream may take a moment longer than the ones that follow.
        if (nowMs - lastCallbackSeenMs < (firstCallbackSeen ? kLostAfterMs : kFirstCallbackWithinMs))
            return;
        log::warn("The audio stream stopped delivering audio (no callback for {} ms): its device or sound server is gone; "
                  "reopening it every {} s",
                  nowMs - lastCallbackSeenMs, kRetryIntervalMs / 1000);
        player.streamStopping();
        stream.abandon();
        statusText = kLostStatus;
        nextRetryMs = nowMs + kRetryIntervalMs;
        notifyStatus();
        return;
    }
    if (nowMs >= nextRetryMs && !stream.wedged() && !stream.busy() && !stream.opening())
        retryStream();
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
    instance->callbacks.fetch_add(1, std::memory_order_relaxed);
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

void AudioService::draw(Gui&)
{
    panel.draw(*this);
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
