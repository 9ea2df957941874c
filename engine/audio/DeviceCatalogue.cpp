// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/DeviceCatalogue.h"

#include <algorithm>
#include <cmath>

namespace brisant {

namespace {

// Merges the devices of several audio backends into one flat list and answers lookups on it by
// global position. A refresh empties the lists and walks the backends in order, appending one host
// API entry, its block of devices and the backend itself for each that answers. Three vectors
// therefore move together: a device's hostApi field indexes both hostApis and listed. The lookups
// only read those lists, and an index outside them gives a fallback such as "Unknown", -1, null or
// an empty string. Positions hold only until the next refresh or clear.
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
    listed.clear();
}

void DeviceCatalogue::refresh()
{
    clear();
    NativeServers servers;
    // The order matters: servers gathers what the earlier backends found, and each backend is
    // handed that state before it is asked to refresh.
    for (const std::shared_ptr<AudioBackend>& backend : backends) {
        backend->setNativeServers(servers);
        const bool pipeWire = backend->hostApiName() == "PipeWire";
        if (!backend->refresh()) {
            // PipeWire counts as silent only if it answered in an earlier refresh; a machine where
            // it never answered leaves the flag false. The flag pipeWireReached survives clear for
            // this reason.
            servers.pipeWireSilent = servers.pipeWireSilent || (pipeWire && pipeWireReached);
            continue;
        }
        if (pipeWire)
            servers.pipeWire = pipeWireReached = true;
        if (backend->hostApiType() == 12)
            servers.jack = true;
        // Both positions are taken before anything is appended, so they name the entry and the
        // first device about to be added. A backend that was skipped uses up no host API index.
        const auto api = static_cast<std::int32_t>(hostApis.size());
        const auto first = static_cast<std::int32_t>(devices.size());
        const std::vector<BackendDevice>& list = backend->devices();
        auto global = [&](std::int32_t local) {
            // Turns the backend's own position into a global one. With 3 devices already listed,
            // local 1 becomes 4; a missing or out-of-range default stays -1 instead of pointing
            // into another backend's block.
            return local >= 0 && static_cast<std::size_t>(local) < list.size() ? first + local : -1;
        };
        HostApiEntry& entry = hostApis.emplace_back();
        entry.type = backend->hostApiType();
        entry.name = backend->hostApiName();
        entry.deviceCount = static_cast<std::int32_t>(list.size());
        entry.defaultInputDevice = global(backend->defaultInputDevice());
        entry.defaultOutputDevice = global(backend->defaultOutputDevice());
        for (const BackendDevice& device : list)
            devices.push_back(DeviceEntry{device.name, api, device.maxInputChannels, device.maxOutputChannels,
                                          device.defaultLowInputLatency, device.defaultLowOutputLatency,
                                          device.defaultHighInputLatency, device.defaultHighOutputLatency,
                                          device.defaultSampleRate, device.description});
        // Must happen once per host API entry, as backendOf uses the same index for listed and
        // hostApis.
        listed.push_back(backend);
    }
}

std::shared_ptr<AudioBackend> DeviceCatalogue::backendOf(std::int32_t device, std::int32_t& local) const
{
    if (!validDevice(device))
        return nullptr;
    const std::int32_t api = devices[static_cast<std::size_t>(device)].hostApi;
    if (api < 0 || static_cast<std::size_t>(api) >= listed.size())
        return nullptr;
    // Devices of one host API are contiguous, so the first one with this api marks the start of
    // the block. If the blocks hold 3 and 2 devices, device 4 scans up to 3 and gets local 1. The
    // output local is written only on success.
    std::int32_t first = 0;
    while (first < device && devices[static_cast<std::size_t>(first)].hostApi != api)
        ++first;
    local = device - first;
    return listed[static_cast<std::size_t>(api)];
}

std::int32_t DeviceCatalogue::defaultHostApi() const
{
    // Two passes, so a later host API with both defaults wins over an earlier one with just an
    // input or an output.
    for (std::size_t i = 0; i < hostApis.size(); ++i)
        if (hostApis[i].defaultInputDevice >= 0 && hostApis[i].defaultOutputDevice >= 0)
            return static_cast<std::int32_t>(i);
    for (std::size_t i = 0; i < hostApis.size(); ++i)
        if (hostApis[i].defaultInputDevice >= 0 || hostApis[i].defaultOutputDevice >= 0)
            return static_cast<std::int32_t>(i);
    return -1;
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
    // Remembers the first match on another host API while the search goes on for the requested
    // type; the lowest index wins in either case.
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
    // A name like "Card (hw:1,0)" is a hardware device and "pulse" is a plugin. An invalid index
    // has type -1, so it is never a plugin and its latency is not raised.
    return hostApiTypeOf(device) == kAlsaHostApiType && nameOf(device).find("(hw:") == std::string::npos;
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
    // On a plugin device 0.01 becomes 0.04 while 0.08 stays as it is; other devices keep the value
    // given.
    return isAlsaPlugin(device) ? std::max(latency, kAlsaPluginLatency) : latency;
}

bool DeviceCatalogue::isAutomaticLatency(double latency, std::int32_t device, bool input) const
{
    if (!validDevice(device))
        return true;
    const DeviceEntry& entry = devices[static_cast<std::size_t>(device)];
    const double low = input ? entry.defaultLowInputLatency : entry.defaultLowOutputLatency;
    auto same = [](double a, double b) { return std::fabs(a - b) < 1e-9; };
    // Both the raw low latency and the raised one count as automatic. For a plugin device with a
    // low latency of 0.01, the values 0.01 and 0.04 match, but 0.02 is taken as chosen.
    return latency <= 0 || same(latency, low) || same(latency, automaticLatency(device, input));
}

}  // namespace brisant
