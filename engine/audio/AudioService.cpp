#include "AudioService.h"

#include "config/ConfigService.h"
#include "core/Log.h"
#include "core/ServiceRegistry.h"
#include "core/TraceRing.h"
#include "websocket/FrameHeader.h"
#include "websocket/WebsocketService.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

namespace brisant {

namespace {

// PortAudio's stop and close block for good when the audio server vanishes under a running
// stream; shutdown must not.
constexpr auto kStreamStopTimeout = std::chrono::seconds(3);

// Largest buffer the stream accepts from a profile: larger values come from a damaged config
// and would make the callback's buffers unreasonably large.
constexpr std::uint32_t kMaxFramesPerBuffer = 16384;

float normalisedLevel(float value)
{
    const double dB = value > 0.0f ? 20.0 * std::log10(static_cast<double>(value)) : -999.0;
    return static_cast<float>(std::clamp((dB + 60.0) / 60.0, 0.0, 1.0));
}

// Lets a held peak fall by 40 dB per second of audio and jump up at once.
void holdPeak(std::atomic<float>& meter, float peak, double seconds)
{
    const float fallen = meter.load(std::memory_order_relaxed) - static_cast<float>(seconds * 40.0 / 60.0);
    meter.store(std::max(fallen, normalisedLevel(peak)), std::memory_order_relaxed);
}

// Seconds times rate as a frame number; NaN counts as 0 and the result saturates at the int32 range.
std::int32_t toFrame(double seconds, double rate)
{
    const double frames = seconds * rate;
    if (std::isnan(frames))
        return 0;
    return static_cast<std::int32_t>(std::clamp(frames, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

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

AudioService::AudioService(EventManager& events)
    : deviceListener(std::make_unique<AudioDeviceChangeListenerImpl>()),
      events(events),
      callbackRing(openTraceRing(kPaCallbackRingFile, sizeof(PaCallbackRecord)))
{
    initializeDriver();
    refreshDevices();
    loadProfile();
    deviceListener->onChange = [this] { onDeviceChanged(); };
    deviceListener->startMonitoring();
}

AudioService::~AudioService()
{
    abandonConversion();
    // No status message: the WebSocket service is already gone when the engine shuts down.
    if (stream)
        shutDownStream();
    terminateDriver();
    deviceListener.reset();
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
    if (stream)
        closeStream();
    hostApis.clear();
    devices.clear();
    if (driverWedged) {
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
    hostApis.clear();
    devices.clear();
    for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) {
        HostApiEntry& entry = hostApis.emplace_back();
        if (const PaHostApiInfo* info = Pa_GetHostApiInfo(i)) {
            entry.type = info->type;
            entry.name = info->name ? info->name : "";
            entry.deviceCount = info->deviceCount;
            entry.defaultInputDevice = info->defaultInputDevice;
            entry.defaultOutputDevice = info->defaultOutputDevice;
        }
    }
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        DeviceEntry& entry = devices.emplace_back();
        if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) {
            entry.name = info->name ? info->name : "";
            entry.hostApi = info->hostApi;
            entry.maxInputChannels = info->maxInputChannels;
            entry.maxOutputChannels = info->maxOutputChannels;
            entry.defaultLowInputLatency = info->defaultLowInputLatency;
            entry.defaultLowOutputLatency = info->defaultLowOutputLatency;
            entry.defaultHighInputLatency = info->defaultHighInputLatency;
            entry.defaultHighOutputLatency = info->defaultHighOutputLatency;
            entry.defaultSampleRate = info->defaultSampleRate;
        }
    }
}

void AudioService::reinitialize()
{
    const bool wasOpen = stream != nullptr;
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
    AudioProfile p;
    p.framesPerBuffer = 512;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    if (!api) {
        log::err("Fail to Get Host Api Info");
        return p;
    }
    p.hostApiType = api->type;
    p.hostApiName = api->name ? api->name : "";
    // A missing input leaves the output usable: a machine without a microphone still plays.
    if (const PaDeviceInfo* input = Pa_GetDeviceInfo(api->defaultInputDevice)) {
        p.inputDevice = api->defaultInputDevice;
        p.inputSampleFormat = 1;
        p.inputChannelCount = input->maxInputChannels >= 1 ? 1 : 0;
        p.inputSuggestedLatency = input->defaultLowInputLatency;
    } else {
        log::err("Fail to Get Input Device Info");
    }
    const PaDeviceInfo* output = Pa_GetDeviceInfo(api->defaultOutputDevice);
    if (!output) {
        log::err("Fail to Get Output Device Info");
        return p;
    }
    p.outputDevice = api->defaultOutputDevice;
    p.outputSampleFormat = 1;
    p.outputChannelCount = static_cast<std::uint32_t>(std::clamp(output->maxOutputChannels, 0, 2));
    p.outputSuggestedLatency = output->defaultLowOutputLatency;
    p.sampleRate = 44100;
    return p;
}

void AudioService::loadProfile()
{
    auto* config = findServiceAs<ConfigService>("Config");
    if (!config) {
        log::err("ConfigService is not available");
        return;
    }
    const AudioProfile fallback = makeDefaultProfile();
    profile = AudioProfile{};
    try {
        const nlohmann::json& root = config->root;
        const nlohmann::json section = root.is_object() && root.contains("Audio") ? root["Audio"] : nlohmann::json();
        if (section.is_null() || (section.is_structured() && section.empty()))
            profile = fallback;
        else if (!section.is_object())
            // Its members could not be read; reading "nothing" would silently drop every device.
            throw std::runtime_error(fmt::format("type must be object, but is {}", section.type_name()));
        readJsonOver(section, profile);
    } catch (const std::exception& error) {
        log::err("Fail to load config: {}", error.what());
        statusText = fmt::format("加载配置文件失败: {}", error.what());
        profile = fallback;
        log::info("Using default profile...");
    }
    applyProfile(profile);
    log::info("Using config profile...");
}

void AudioService::applyProfile(const AudioProfile& p)
{
    profile = p;
    for (std::size_t i = 0; i < hostApis.size(); ++i)
        if (hostApis[i].type == profile.hostApiType) {
            selectedHostApi = static_cast<std::int32_t>(i);
            break;
        }
    selectedInputChannel = profile.inputChannelIndex;
    auto findDevice = [this](const std::string& name, std::int32_t& device) {
        if (name.empty())
            return;
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].name == name) {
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
    findCandidate(bufferSizes, profile.framesPerBuffer, selectedBufferSize);
    findCandidate(sampleRates, profile.sampleRate, selectedSampleRate);
    saveProfile();
}

void AudioService::saveProfile()
{
    auto* config = findServiceAs<ConfigService>("Config");
    if (!config) {
        log::err("ConfigService is not available");
        return;
    }
    if (!config->root.is_object())
        config->root = nlohmann::json::object();
    config->root["Audio"] = toJson(profile);
    config->clean = false;
    config->write();
}

AudioProfile AudioService::makeProfileFromSelection()
{
    AudioProfile p;
    auto validIndex = [](std::int32_t index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; };
    if (validIndex(selectedBufferSize, bufferSizes.size()))
        p.framesPerBuffer = static_cast<std::uint32_t>(bufferSizes[selectedBufferSize]);
    if (validIndex(selectedSampleRate, sampleRates.size()))
        p.sampleRate = static_cast<std::int32_t>(sampleRates[selectedSampleRate]);
    if (validIndex(selectedHostApi, hostApis.size())) {
        p.hostApiType = hostApis[selectedHostApi].type;
        p.hostApiName = hostApis[selectedHostApi].name;
    }
    p.inputChannelIndex = selectedInputChannel;
    p.inputDevice = selectedInputDevice;
    if (validIndex(selectedInputDevice, devices.size())) {
        const DeviceEntry& device = devices[selectedInputDevice];
        const std::int64_t needed = static_cast<std::int64_t>(selectedInputChannel) + 1;
        p.inputChannelCount = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::min<std::int64_t>(device.maxInputChannels, needed), 0, INT32_MAX));
        p.inputSampleFormat = 1;
        p.inputSuggestedLatency = device.defaultLowInputLatency;
    } else {
        p.inputChannelCount = 0;
    }
    p.outputDevice = selectedOutputDevice;
    if (validIndex(selectedOutputDevice, devices.size())) {
        const DeviceEntry& device = devices[selectedOutputDevice];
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
    if (index < 0 || static_cast<std::size_t>(index) >= hostApis.size() || hostApis[index].deviceCount < 1) {
        log::warn("Host API #{} is not available.", index);
        return;
    }
    log::debug("Selecting Host API #{}: {}", index, hostApis[index].name);
    selectedHostApi = index;
    selectedInputDevice = hostApis[index].defaultInputDevice;
    selectedOutputDevice = hostApis[index].defaultOutputDevice;
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    selectedInputChannel = 0;
    rebuildFromSelection();
}

void AudioService::selectInputDevice(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) {
        log::warn("Input device #{} is not available.", index);
        return;
    }
    log::debug("Selecting Input Device #{}: {}", index, devices[index].name);
    selectedInputDevice = index;
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    selectedInputChannel = 0;
    rebuildFromSelection();
}

void AudioService::selectOutputDevice(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) {
        log::warn("Output device #{} is not available.", index);
        return;
    }
    log::debug("Selecting Output Device #{}: {}", index, devices[index].name);
    selectedOutputDevice = index;
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    rebuildFromSelection();
}

void AudioService::selectBufferSize(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= bufferSizes.size()) {
        log::warn("Buffer Size #{} is not available.", index);
        return;
    }
    log::debug("Selecting Buffer Size #{}: {}", index, bufferSizes[index]);
    selectedBufferSize = index;
    rebuildFromSelection();
}

void AudioService::selectSampleRate(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= sampleRates.size()) {
        log::warn("Sample Rate #{} is not available.", index);
        return;
    }
    log::debug("Selecting Sample Rate #{}: {}", index, sampleRates[index]);
    selectedSampleRate = index;
    rebuildFromSelection();
}

void AudioService::selectInputChannel(std::int32_t channel)
{
    if (selectedInputDevice < 0 || static_cast<std::size_t>(selectedInputDevice) >= devices.size()) {
        log::warn("Current Input Device is Invalid");
        return;
    }
    if (channel < 0 || channel >= devices[selectedInputDevice].maxInputChannels) {
        log::warn("Current Input Device does not have channel #{}", channel);
        return;
    }
    selectedInputChannel = channel;
    rebuildFromSelection();
}

// ---- Stream ----------------------------------------------------------------------------------

void AudioService::openStream()
{
    if (stream)
        closeStream();
    BRISANT_ASSERT(stream == nullptr, "Failed to stop an existing audio stream");

    if (profile.hostApiName == "ASIO") {
        const double limit = (static_cast<double>(profile.framesPerBuffer) - 2.0) / profile.sampleRate;
        profile.inputSuggestedLatency = std::min(profile.inputSuggestedLatency, limit);
        profile.outputSuggestedLatency = std::min(profile.outputSuggestedLatency, limit);
    }

    // A channel index beyond the opened channels would make the callback read past each frame:
    // open as many channels as it takes to reach it, as a selection does.
    std::int32_t channelIndex = profile.inputChannelIndex;
    std::uint32_t inputChannels = profile.inputChannelCount;
    if (inputChannels >= 1 && channelIndex < 0) {
        log::warn("Input channel #{} does not exist, capturing channel #0", channelIndex);
        channelIndex = 0;
    }
    if (inputChannels >= 1 && static_cast<std::uint32_t>(channelIndex) >= inputChannels) {
        log::warn("Input channel #{} is beyond the {} channels of the profile, opening {}", channelIndex, inputChannels,
                  channelIndex + 1);
        inputChannels = static_cast<std::uint32_t>(channelIndex) + 1;
    }

    const bool inputUsed = inputChannels >= 1 && profile.inputDevice >= 0;
    const bool outputUsed = profile.outputChannelCount >= 1 && profile.outputDevice >= 0;
    const PaStreamParameters inputParameters{profile.inputDevice, static_cast<int>(inputChannels),
                                             static_cast<PaSampleFormat>(profile.inputSampleFormat),
                                             profile.inputSuggestedLatency, nullptr};
    const PaStreamParameters outputParameters{profile.outputDevice, static_cast<int>(profile.outputChannelCount),
                                              static_cast<PaSampleFormat>(profile.outputSampleFormat),
                                              profile.outputSuggestedLatency, nullptr};
    captureResampler.reset();
    playbackResampler.reset();

    if (!inputUsed && !outputUsed) {
        statusText = "音频流无效，输入输出设备均无效，无法启动音频流";
        notifyStatus();
        return;
    }

    PaError error = paNoError;
    if (profile.sampleRate <= 0)
        error = paInvalidSampleRate;
    else if (profile.framesPerBuffer == 0)
        error = paBufferTooSmall;
    else if (profile.framesPerBuffer > kMaxFramesPerBuffer)
        error = paBufferTooBig;
    else if ((inputUsed && profile.inputSampleFormat != paFloat32) || (outputUsed && profile.outputSampleFormat != paFloat32))
        error = paSampleFormatNotSupported;  // the callback reads and writes 32-bit floats only
    else
        error = Pa_OpenStream(&stream, inputUsed ? &inputParameters : nullptr, outputUsed ? &outputParameters : nullptr,
                              profile.sampleRate, profile.framesPerBuffer, paClipOff | paDitherOff, streamCallback, this);
    if (error != paNoError) {
        stream = nullptr;
        statusText = fmt::format("打开音频流失败: {}", Pa_GetErrorText(error));
        notifyStatus();
        return;
    }

    // The sides exist before the stream starts, so the callback never allocates.
    const auto frames = static_cast<std::int32_t>(profile.framesPerBuffer);
    if (inputUsed) {
        captureBlock.resize(1, frames);
        captureResampler = std::make_unique<StreamResampler>(1, profile.sampleRate, frames, clientRate, frames);
    }
    if (outputUsed)
        playbackResampler = std::make_unique<StreamResampler>(profile.outputChannelCount, clientRate,
                                                              40 * std::max<std::size_t>(frames, 128), profile.sampleRate, frames);
    streamInputChannels = inputUsed ? static_cast<std::int32_t>(inputChannels) : 0;
    streamOutputChannels = outputUsed ? static_cast<std::int32_t>(profile.outputChannelCount) : 0;
    streamInputChannelIndex = channelIndex;

    error = Pa_StartStream(stream);
    if (error != paNoError) {
        statusText = fmt::format("启动音频流失败: {}", Pa_GetErrorText(error));
        notifyStatus();
        return;
    }
    if (const PaStreamInfo* info = Pa_GetStreamInfo(stream)) {
        streamInputLatency = info->inputLatency;
        streamOutputLatency = info->outputLatency;
        streamSampleRate = info->sampleRate;
    }
    streamStarted = true;
    statusText = fmt::format("音频流正常，{}声道输入，{}声道输出", streamInputChannels, streamOutputChannels);
    reconvertPlaybackBuffer();
    notifyStatus();
}

void AudioService::closeStream()
{
    if (stream)
        shutDownStream();
    notifyStatus();
}

void AudioService::shutDownStream()
{
    // Immediate, also while a conversion holds the client's commands back.
    stopPlayback(-1);
    PaStream* closing = stream;
    stream = nullptr;
    streamStarted = false;
    if (driverWedged)
        return;
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([closing, finished] {
        Pa_StopStream(closing);
        Pa_CloseStream(closing);
        finished->set_value();
    }).detach();
    if (done.wait_for(kStreamStopTimeout) == std::future_status::ready)
        return;
    log::err("The audio stream did not stop within {} s, its audio server is probably gone; leaving it behind",
             std::chrono::duration_cast<std::chrono::seconds>(kStreamStopTimeout).count());
    driverWedged = true;
}

int AudioService::streamCallback(const void* input, void* output, unsigned long frameCount,
                                 const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData)
{
    auto* instance = static_cast<AudioService*>(userData);
    BRISANT_ASSERT(instance != nullptr, "userData in cb mustn't be NULL");
    if (!instance)
        return paContinue;
    AudioService& self = *instance;

    auto* record = beginRecordAs<PaCallbackRecord>(self.callbackRing);
    if (record) {
        std::memset(record, 0, sizeof(PaCallbackRecord));
        if (timeInfo) {
            record->paTimeAdc = timeInfo->inputBufferAdcTime;
            record->paTimeCur = timeInfo->currentTime;
            record->paTimeDac = timeInfo->outputBufferDacTime;
        }
        record->timeRealStart = traceNowMs();
        record->numFrames = frameCount;
    }

    if (statusFlags & paInputOverflow)
        log::warn("Portaudio stream is overflowing ...");
    if (statusFlags & paInputUnderflow)
        log::warn("Portaudio stream is underflowing ...");

    const auto* in = static_cast<const float*>(input);
    auto* out = static_cast<float*>(output);
    const auto inputStride = static_cast<std::size_t>(self.streamInputChannels);
    const auto channelIndex = static_cast<std::size_t>(self.streamInputChannelIndex);
    const auto outputChannels = static_cast<std::size_t>(self.streamOutputChannels);
    const bool hasInput = in && inputStride > channelIndex;
    const bool hasOutput = out && outputChannels > 0;

    std::uint64_t appended = 0;
    std::uint64_t moved = 0;
    std::uint64_t accepted = 0;
    if (hasInput && self.captureResampler) {
        StreamResampler& resampler = *self.captureResampler;
        appended = resampler.pushChannel(in, frameCount, inputStride, channelIndex);
        resampler.process();
        for (;;) {
            {
                std::lock_guard guard(resampler.lock);
                if (!resampler.takeBlock(self.captureBlock.data()))
                    break;
            }
            moved += resampler.blockFrames;
            if (self.captureSink)
                accepted += static_cast<std::uint64_t>(self.captureSink(self.captureBlock.data(), 1, resampler.blockFrames));
        }
    }

    std::uint64_t rendered = 0;
    if (hasOutput) {
        std::fill_n(out, frameCount * outputChannels, 0.0f);
        if (self.playing.load())
            self.renderChunk(out, frameCount, rendered);
    }
    if (rendered > 0 && rendered < frameCount) {
        double latency = 0;
        if (self.playbackResampler) {
            std::lock_guard guard(self.playbackResampler->lock);
            latency = self.playbackResampler->latencySeconds();
        }
        log::trace("  Get {} frames, Current latency: {}", rendered, latency);
    }

    if (hasInput && hasOutput && self.monitorEnabled.load() && frameCount > 0) {
        const float gain = self.monitorGain.load();
        for (unsigned long frame = 0; frame < frameCount; ++frame) {
            const float sample = in[frame * inputStride + channelIndex] * gain;
            for (std::size_t c = 0; c < outputChannels; ++c)
                out[frame * outputChannels + c] += sample;
        }
    }

    const double seconds = self.streamSampleRate > 0 ? static_cast<double>(frameCount) / self.streamSampleRate : 0.0;
    if (hasInput) {
        float peak = 0.0f;
        for (unsigned long frame = 0; frame < frameCount; ++frame)
            peak = std::max(peak, std::fabs(in[frame * inputStride + channelIndex]));
        holdPeak(self.inputPeak, peak, seconds);
    }
    if (hasOutput) {
        for (std::size_t c = 0; c < std::min<std::size_t>(outputChannels, 2); ++c) {
            float peak = 0.0f;
            for (unsigned long frame = 0; frame < frameCount; ++frame)
                peak = std::max(peak, std::fabs(out[frame * outputChannels + c]));
            holdPeak(self.outputPeak[c], peak, seconds);
        }
    }

    if (record) {
        record->IIRbc = appended;
        record->IORbc = moved;
        record->IIWs = accepted;
        record->OORbc = rendered;
        record->isPrefilling = 0;
        record->timeRealEnd = traceNowMs();
        commitRecord(self.callbackRing);
    }
    return paContinue;
}

// ---- Chunk playback ----------------------------------------------------------------------------

void AudioService::renderChunk(float* output, unsigned long frames, std::uint64_t& rendered)
{
    std::lock_guard guard(playbackLock);
    const std::int32_t from = position.load();
    const std::int32_t end = endFrame.load();
    const auto n = static_cast<std::int64_t>(frames);
    std::int64_t count = n;
    if (static_cast<std::int64_t>(from) + n >= end) {
        log::info("Chunk Playback Ended at {}", end);
        playing = false;
        count = static_cast<std::int64_t>(end) - from;
    }
    // The transport keeps its frames inside the buffer; whatever it holds, only frames the
    // buffer really has are read.
    const std::int64_t valid = playbackBuffer.data() ? std::min(playbackFrames.load(), playbackBuffer.frames) : 0;
    const std::int64_t readable = from >= 0 ? std::clamp<std::int64_t>(valid - from, 0, count > 0 ? count : 0) : 0;
    const auto channels = static_cast<std::size_t>(streamOutputChannels);
    const float* source = playbackBuffer.data();
    for (std::int64_t j = 0; j < readable; ++j)
        for (std::size_t c = 0; c < channels; ++c)
            output[static_cast<std::size_t>(j) * channels + c] = source[from + j];
    // A seek that landed while rendering wins over the advance.
    std::int32_t expected = from;
    position.compare_exchange_strong(expected, static_cast<std::int32_t>(from + count));
    if (statusSink)
        reportPlaybackStatus(outputPeak[0].load() * 60.0f - 60.0f, outputPeak[1].load() * 60.0f - 60.0f);
    rendered = count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

void AudioService::reportPlaybackStatus(float levelA, float levelB)
{
    const std::int32_t rate = playbackRate.load();
    statusSink(playing.load(), rate > 0 ? static_cast<double>(position.load()) / rate : 0.0, levelA, levelB);
}

void AudioService::onPlaybackUpdateBuffer(std::int32_t frameCount, std::int32_t channelCount, double sampleRate,
                                          const float* samples, bool interleaved)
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
            rewindPlayback();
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
    rewindPlayback();
    // Channel 0: the first plane of planar data, every channelCount-th sample of interleaved.
    const std::size_t stride = channelCount > 1 && interleaved ? static_cast<std::size_t>(channelCount) : 1;
    if (sameRate) {
        SampleBlock chunk(1, frameCount);
        copyChannelZero(samples, frameCount, stride, chunk.data());
        installChunk(chunk, frameCount, deviceRate, true);
        return;
    }
    SampleBlock source(1, frameCount);
    copyChannelZero(samples, frameCount, stride, source.data());
    log::warn("Sample Rate Mismatch: {} != {}", sampleRate, deviceRate);
    startConversion(std::move(source), sampleRate, deviceRate, target, true);
}

bool AudioService::reconvertPlaybackBuffer()
{
    // A conversion in flight checks the stream's rate itself when it ends.
    if (conversion)
        return true;
    if (!stream || !streamStarted || playbackBuffer.frames <= 0 ||
        playbackRate.load() == static_cast<std::int32_t>(streamSampleRate))
        return false;
    const std::int32_t fromRate = playbackRate.load();
    SampleBlock old(1, playbackBuffer.frames);
    std::copy_n(playbackBuffer.data(), playbackBuffer.frames, old.data());
    const auto target = static_cast<std::int64_t>(static_cast<double>(old.frames) * streamSampleRate / fromRate) + 1;
    log::warn("Sample Rate Mismatch: {} != {}", fromRate, streamSampleRate);
    // Rendering the old rate's frames at the new rate would play at the wrong speed.
    playing = false;
    startConversion(std::move(old), fromRate, static_cast<std::int32_t>(streamSampleRate), target, false);
    return true;
}

void AudioService::startConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target,
                                   bool upload)
{
    conversion = ChunkConversion::start(uv_default_loop(), std::move(source), fromRate, toRate, target,
                                        [this, upload](ChunkConversion::Result& result) { finishConversion(result, upload); });
}

void AudioService::finishConversion(ChunkConversion::Result& result, bool upload)
{
    conversion = nullptr;
    if (result.error != 0)
        log::warn("Fail to resample: {}", result.error);
    else
        log::info("Resample {}/{} frames to {} frames", result.inputUsed, result.inputFrames, result.frames);
    installChunk(result.samples, result.frames, result.rate, upload);
    // The stream may have reopened at another rate while this one ran.
    if (!reconvertPlaybackBuffer())
        releaseHeldCommands();
}

void AudioService::abandonConversion()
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

bool AudioService::holdBehindConversion(std::function<void()> command)
{
    if (!conversion)
        return false;
    heldCommands.push_back(std::move(command));
    return true;
}

void AudioService::releaseHeldCommands()
{
    std::vector<std::function<void()>> commands;
    commands.swap(heldCommands);
    for (auto& command : commands)
        command();
}

void AudioService::rewindPlayback()
{
    std::lock_guard guard(playbackLock);
    playing = false;
    position = 0;
}

void AudioService::installChunk(SampleBlock& chunk, std::int32_t frames, std::int32_t rate, bool report)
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
            reportPlaybackStatus(outputPeak[0].load() * 60.0f - 60.0f, outputPeak[1].load() * 60.0f - 60.0f);
    }
    // The replaced buffer is freed here, outside the lock the callback waits on.
}

void AudioService::onPlaybackPlay(float start, float end)
{
    if (holdBehindConversion([this, start, end] { onPlaybackPlay(start, end); }))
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

void AudioService::onPlaybackSeek(float seconds)
{
    if (holdBehindConversion([this, seconds] { onPlaybackSeek(seconds); }))
        return;
    seekPlayback(seconds);
}

void AudioService::seekPlayback(float seconds)
{
    log::info("onPlaybackSeek, sec: {}", seconds);
    position = std::max(std::min(toFrame(seconds, profile.sampleRate), playbackFrames.load()), 0);
    if (statusSink)
        reportPlaybackStatus(-80.0f, -80.0f);
}

void AudioService::onPlaybackStop(float seconds)
{
    if (holdBehindConversion([this, seconds] { onPlaybackStop(seconds); }))
        return;
    stopPlayback(seconds);
}

void AudioService::stopPlayback(float seconds)
{
    log::info("onPlaybackStop, sec: {}", seconds);
    std::lock_guard guard(playbackLock);
    playing = false;
    if (statusSink)
        reportPlaybackStatus(-80.0f, -80.0f);
    if (seconds >= 0)
        seekPlayback(seconds);
}

std::uint64_t AudioService::pushLivePlayback(std::int32_t frames, std::int32_t channels, double sampleRate,
                                             const float* samples, bool interleaved)
{
    if (!playbackResampler || frames <= 0 || channels <= 0 || !samples)
        return 0;
    if (interleaved)
        return playbackResampler->push(samples, static_cast<std::size_t>(frames), static_cast<std::size_t>(channels), true);
    return playbackResampler->pushPlanar(samples, static_cast<std::size_t>(frames), static_cast<std::size_t>(channels));
}

// ---- Status --------------------------------------------------------------------------------------

void AudioService::notifyStatus()
{
    auto* websocket = findServiceAs<WebsocketService>("Websocket");
    if (!websocket)
        return;
    // Sending is allowed on the loop thread only; the fields are read there, when it runs.
    websocket->defer([this] {
        auto* loopWebsocket = findServiceAs<WebsocketService>("Websocket");
        if (!loopWebsocket)
            return;
        const std::string json = statusJson();
        const FrameHeader header = makeFrameHeader(6, static_cast<std::uint32_t>(json.size()));
        std::vector<char> message(sizeof(header) + json.size());
        std::memcpy(message.data(), &header, sizeof(header));
        std::memcpy(message.data() + sizeof(header), json.data(), json.size());
        loopWebsocket->send(message.data(), message.size());
    });
}

void AudioService::onDeviceChanged()
{
    if (auto* websocket = findServiceAs<WebsocketService>("Websocket")) {
        websocket->defer([websocket] {
            static constexpr std::string_view json = R"({"status":"changed"})";
            const FrameHeader header = makeFrameHeader(7, static_cast<std::uint32_t>(json.size()));
            char message[sizeof(header) + json.size()];
            std::memcpy(message, &header, sizeof(header));
            std::memcpy(message + sizeof(header), json.data(), json.size());
            websocket->send(message, sizeof(message));
        });
    }
    deviceChanged = true;
}

std::string AudioService::statusJson() const
{
    auto nameAt = [](const auto& list, std::int32_t index) -> std::string {
        return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[index].name : "Unknown";
    };
    const nlohmann::json status{
        {"hostapiName", nameAt(hostApis, selectedHostApi)},
        {"inputDeviceName", nameAt(devices, profile.inputDevice)},
        {"outputDeviceName", nameAt(devices, profile.outputDevice)},
        {"playbackChannelNumber", streamOutputChannels},
        {"recordingChannelIndex", streamInputChannelIndex},
        {"recordingChannelNumber", streamInputChannels},
        {"sampleRate", streamSampleRate},
        {"status", statusText},
    };
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brisant
