// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PortAudioBackend.h"

#include "audio/PortAudioStream.h"

#include "core/Log.h"

#include <alsa/asoundlib.h>

#include <algorithm>

namespace brisant {

namespace {

// The type ALSA's configuration gives the PCM "default" ("pipewire", "pulse", "jack", "hw", ...).
std::string defaultPcmType()
{
    std::string type;
    snd_config_t* top = nullptr;
    // The reference taken here keeps the configuration tree alive until snd_config_unref below. On
    // failure the empty type makes serverOf treat "default" like a card, so it stays listed.
    if (snd_config_update_ref(&top) < 0)
        return type;
    snd_config_t* pcm = nullptr;
    // The search hands back an expanded definition that belongs to the caller, hence the
    // snd_config_delete once the type is read.
    if (snd_config_search_definition(top, "pcm", "default", &pcm) >= 0) {
        snd_config_t* node = nullptr;
        const char* value = nullptr;
        // The string points into the node, so it is copied into type before pcm is deleted.
        if (snd_config_search(pcm, "type", &node) >= 0 && snd_config_get_string(node, &value) >= 0 && value != nullptr)
            type = value;
        snd_config_delete(pcm);
    }
    snd_config_unref(top);
    return type;
}

}  // namespace

PortAudioBackend::PortAudioBackend(std::shared_ptr<PortAudioLibrary> library, PaHostApiTypeId type, bool leadsRefresh)
    : library(std::move(library)), type(type), leadsRefresh(leadsRefresh), name(type == paALSA ? "ALSA" : type == paOSS ? "OSS" : "PortAudio")
{
}

std::string PortAudioBackend::serverOf(const std::string& pcm, const std::string& defaultType)
{
    // Only "default" is looked up through its type: "default" with type "pulse" gives "pipewire",
    // while "hw" matches nothing and gives an empty string.
    const std::string route = pcm == "default" ? defaultType : pcm;
    if (route == "pipewire" || route == "pulse")
        return "pipewire";
    if (route == "jack")
        return "jack";
    return {};
}

bool PortAudioBackend::hidden(const std::string& device, const std::string& defaultType) const
{
    if (type != paALSA)
        return false;
    const std::string server = serverOf(device, defaultType);
    // A silent PipeWire server still hides its PCMs, whereas "jack" is listed again as soon as
    // native.jack is false.
    return (server == "pipewire" && (native.pipeWire || native.pipeWireSilent)) || (server == "jack" && native.jack);
}

bool PortAudioBackend::refresh()
{
    // Cleared before anything can fail, so an early return leaves no devices and both defaults at
    // -1.
    found.clear();
    indices.clear();
    defaultInput = defaultOutput = -1;
    // ALSA's PipeWire devices talk to the server while PortAudio lists them: a silent one would
    // hold the listing, so PortAudio keeps what it found until the server answers again.
    failure = {};
    if (leadsRefresh && !native.pipeWireSilent) {
        std::string error;
        // False with an empty error means PortAudio is still busy or ran out of time, which is not
        // recorded as a failure. An initialisation error takes precedence over a termination
        // error.
        if (!library->reinitialize(error) && !error.empty()) {
            log::err("Fail to initialize portaudio: {}", error);
            failure = {Failure::Stage::initialize, error};
        } else if (!library->terminateError().empty()) {
            failure = {Failure::Stage::terminate, library->terminateError()};
        }
    }
    // While an initialisation is still running on its worker, none of the Pa_ calls below may be
    // made.
    if (!library->ready())
        return false;
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(type);
    const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    if (info == nullptr)
        return false;
    if (info->name != nullptr)
        name = info->name;
    const std::string defaultType = type == paALSA ? defaultPcmType() : std::string();
    for (int i = 0; i < info->deviceCount; ++i) {
        // i counts within this host API, whereas PortAudio's other calls want the index across all
        // host APIs.
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
        const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
        if (device == nullptr || hidden(device->name ? device->name : "", defaultType))
            continue;
        // found.size() is the position this device is about to get, so both defaults must be set
        // before emplace_back. With device 0 hidden and device 1 the default, defaultInput becomes
        // 0, not 1.
        if (index == info->defaultInputDevice && device->maxInputChannels > 0)
            defaultInput = static_cast<std::int32_t>(found.size());
        if (index == info->defaultOutputDevice && device->maxOutputChannels > 0)
            defaultOutput = static_cast<std::int32_t>(found.size());
        BackendDevice& entry = found.emplace_back();
        entry.name = entry.description = device->name ? device->name : "";
        entry.maxInputChannels = device->maxInputChannels;
        entry.maxOutputChannels = device->maxOutputChannels;
        entry.defaultLowInputLatency = device->defaultLowInputLatency;
        entry.defaultLowOutputLatency = device->defaultLowOutputLatency;
        entry.defaultHighInputLatency = device->defaultHighInputLatency;
        entry.defaultHighOutputLatency = device->defaultHighOutputLatency;
        entry.defaultSampleRate = device->defaultSampleRate;
        // Pushed once for each entry of found, so position n in both vectors is the same device;
        // open relies on this.
        indices.push_back(index);
    }
    // PortAudio's default left out: the first device with channels that way stands in.
    auto first = [&](bool input) {
        for (std::size_t i = 0; i < found.size(); ++i)
            if ((input ? found[i].maxInputChannels : found[i].maxOutputChannels) > 0)
                return static_cast<std::int32_t>(i);
        return -1;
    };
    // Reached when PortAudio has no default input, or when its default was hidden or has no input
    // channels. It stays -1 if no listed device can record.
    if (defaultInput < 0)
        defaultInput = first(true);
    if (defaultOutput < 0)
        defaultOutput = first(false);
    return true;
}

std::unique_ptr<BackendStream> PortAudioBackend::open(const StreamRequest& request, AudioCallback callback, void* user, StreamLost,
                                                      std::string& error)
{
    // Translates a position in found to PortAudio's index; a position outside the current list
    // becomes paNoDevice, which is refused below.
    auto index = [&](std::int32_t device) {
        return device >= 0 && static_cast<std::size_t>(device) < indices.size() ? indices[static_cast<std::size_t>(device)] : paNoDevice;
    };
    // A side counts only with both a device and channels; an unused side is passed as a null
    // pointer, which makes the stream one-sided.
    const bool inputUsed = request.inputDevice >= 0 && request.inputChannels > 0;
    const bool outputUsed = request.outputDevice >= 0 && request.outputChannels > 0;
    const PaStreamParameters input{inputUsed ? index(request.inputDevice) : paNoDevice, request.inputChannels, paFloat32,
                                   request.inputLatency, nullptr};
    const PaStreamParameters output{outputUsed ? index(request.outputDevice) : paNoDevice, request.outputChannels, paFloat32,
                                    request.outputLatency, nullptr};
    if ((inputUsed && input.device == paNoDevice) || (outputUsed && output.device == paNoDevice) || !library->ready()) {
        error = Pa_GetErrorText(paInvalidDevice);
        return nullptr;
    }
    return PortAudioStream::open(library, inputUsed ? &input : nullptr, outputUsed ? &output : nullptr, request, callback, user, error);
}

}  // namespace brisant
