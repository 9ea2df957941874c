// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/DeviceCatalogue.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>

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

std::string DeviceCatalogue::nameOf(std::int32_t device) const
{
    return validDevice(device) ? devices[static_cast<std::size_t>(device)].name : std::string();
}

bool DeviceCatalogue::validDevice(std::int32_t device) const
{
    return device >= 0 && static_cast<std::size_t>(device) < devices.size();
}

std::int32_t DeviceCatalogue::hostApiIndexOf(std::int32_t type) const
{
    for (std::size_t i = 0; i < hostApis.size(); ++i)
        if (hostApis[i].type == type)
            return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t DeviceCatalogue::hostApiTypeOf(std::int32_t device) const
{
    if (!validDevice(device))
        return -1;
    const std::int32_t api = devices[static_cast<std::size_t>(device)].hostApi;
    return api >= 0 && static_cast<std::size_t>(api) < hostApis.size() ? hostApis[static_cast<std::size_t>(api)].type : -1;
}

bool DeviceCatalogue::hasChannels(std::int32_t device, bool input) const
{
    if (!validDevice(device))
        return false;
    const DeviceEntry& entry = devices[static_cast<std::size_t>(device)];
    return (input ? entry.maxInputChannels : entry.maxOutputChannels) > 0;
}

std::int32_t DeviceCatalogue::findDevice(const std::string& name, std::int32_t hostApiType, bool input) const
{
    std::int32_t anyApi = -1;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        if (devices[i].name != name || !hasChannels(index, input))
            continue;
        if (hostApiTypeOf(index) == hostApiType)
            return index;
        if (anyApi < 0)
            anyApi = index;
    }
    return anyApi;
}

bool DeviceCatalogue::isAlsaPlugin(std::int32_t device) const
{
    return hostApiTypeOf(device) == paALSA && nameOf(device).find("(hw:") == std::string::npos;
}

double DeviceCatalogue::automaticLatency(std::int32_t device, bool input) const
{
    if (!validDevice(device))
        return 0;
    const DeviceEntry& entry = devices[static_cast<std::size_t>(device)];
    const double low = input ? entry.defaultLowInputLatency : entry.defaultLowOutputLatency;
    return floored(low, device);
}

double DeviceCatalogue::floored(double latency, std::int32_t device) const
{
    return isAlsaPlugin(device) ? std::max(latency, kAlsaPluginLatency) : latency;
}

bool DeviceCatalogue::isAutomaticLatency(double latency, std::int32_t device, bool input) const
{
    if (!validDevice(device))
        return true;
    const DeviceEntry& entry = devices[static_cast<std::size_t>(device)];
    const double low = input ? entry.defaultLowInputLatency : entry.defaultLowOutputLatency;
    auto same = [](double a, double b) { return std::fabs(a - b) < 1e-9; };
    return latency <= 0 || same(latency, low) || same(latency, automaticLatency(device, input));
}

}  // namespace brisant
