// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioProfile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brisant {

// What PortAudio reports of the machine's host APIs and devices, and the candidate rates and
// buffer sizes the settings offer. List positions equal PortAudio's indices.
//
// Threads: main thread only; the lists are valid while PortAudio is initialised.
class DeviceCatalogue {
public:
    // Rebuilds both lists from PortAudio; they stay empty when it is not initialised.
    void refresh();
    void clear();

    // The entry's name, or "Unknown" when the index is outside the list.
    std::string hostApiName(std::int32_t index) const;
    std::string deviceName(std::int32_t index) const;
    // The device's name, empty when the index is outside the list.
    std::string nameOf(std::int32_t device) const;
    // The position of the host API of that PortAudio type in the list, -1 when there is none.
    std::int32_t hostApiIndexOf(std::int32_t type) const;
    // The PortAudio host API type of the device's host API, -1 when unknown.
    std::int32_t hostApiTypeOf(std::int32_t device) const;
    bool validDevice(std::int32_t device) const;
    // Whether the device has channels in the direction asked.
    bool hasChannels(std::int32_t device, bool input) const;

    // The device with exactly that name and channels in the direction asked: one of the host
    // API of type hostApiType first, then any. -1 when there is none.
    std::int32_t findDevice(const std::string& name, std::int32_t hostApiType, bool input) const;

    // The suggested latency the engine chooses for a device: its default low latency, and at
    // least kAlsaPluginLatency on ALSA's plugin devices ("default", "pipewire", "pulse"), whose
    // sound server needs more than two periods of buffer to capture without gaps.
    double automaticLatency(std::int32_t device, bool input) const;
    // Whether latency is what the engine would choose (or PortAudio suggests) for the device,
    // rather than a value the user or the configuration chose.
    bool isAutomaticLatency(double latency, std::int32_t device, bool input) const;
    // An ALSA device that is not a card's own hardware device ("hw:" in its name).
    bool isAlsaPlugin(std::int32_t device) const;
    // A latency the user chose, raised to kAlsaPluginLatency on an ALSA plugin device.
    double floored(double latency, std::int32_t device) const;

    static constexpr double kAlsaPluginLatency = 0.040;

    std::vector<HostApiEntry> hostApis;
    std::vector<DeviceEntry> devices;
    const std::vector<double> sampleRates{44100, 48000};
    const std::vector<double> bufferSizes{32, 64, 128, 256, 512, 1024, 2048, 4096};
    // The suggested latencies (seconds) the settings offer for both sides of the stream.
    const std::vector<double> latencies{0.005, 0.01, 0.02, 0.04, 0.08, 0.16};
};

}  // namespace brisant
