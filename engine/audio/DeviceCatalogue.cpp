#include "audio/DeviceCatalogue.h"

#include <portaudio.h>

namespace brisant {

namespace {

template <typename Entry>
std::string nameAt(const std::vector<Entry>& list, std::int32_t index)
{
    return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)].name : "Unknown";
}

}  // namespace

void DeviceCatalogue::clear()
{
    hostApis.clear();
    devices.clear();
}

void DeviceCatalogue::refresh()
{
    clear();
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

std::string DeviceCatalogue::hostApiName(std::int32_t index) const
{
    return nameAt(hostApis, index);
}

std::string DeviceCatalogue::deviceName(std::int32_t index) const
{
    return nameAt(devices, index);
}

}  // namespace brisant
