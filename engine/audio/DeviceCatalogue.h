// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/AudioProfile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisant {

// The machine's host APIs and devices: the union of the backends that answer, in the backends'
// order (native sound servers first), each backend's devices one after the other, so that a
// device has one global position as PortAudio's indices were; and the candidate rates and buffer
// sizes the settings offer.
//
// Threads: main thread only.
class DeviceCatalogue {
public:
    // The backends, in the order they are listed; they outlive the catalogue.
    void setBackends(std::vector<std::shared_ptr<AudioBackend>> list) { backends = std::move(list); }
    // Asks every backend again (each bounded in time); a backend that does not answer is left out.
    void refresh();
    void clear();

    // The backend of a device and the device's position in the backend's own list; null when the
    // index is outside the list.
    std::shared_ptr<AudioBackend> backendOf(std::int32_t device, std::int32_t& local) const;
    // The host API a profile without one starts from: the first with a default input and a
    // default output, else the first with either; -1 when there is none.
    std::int32_t defaultHostApi() const;

    // The entry's name, or "Unknown" when the index is outside the list.
    std::string hostApiName(std::int32_t index) const;
    std::string deviceName(std::int32_t index) const;
    // The device's name, empty when the index is outside the list.
    std::string nameOf(std::int32_t device) const;
    // The position of the host API of that type (PortAudio's numbers) in the list, -1 when there is none.
    std::int32_t hostApiIndexOf(std::int32_t type) const;
    // The host API type of the device's host API, -1 when unknown.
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
    // Whether latency is what the engine would choose (or the backend suggests) for the device,
    // rather than a value the user or the configuration chose.
    bool isAutomaticLatency(double latency, std::int32_t device, bool input) const;
    // An ALSA device that is not a card's own hardware device ("hw:" in its name).
    bool isAlsaPlugin(std::int32_t device) const;
    // A latency the user chose, raised to kAlsaPluginLatency on an ALSA plugin device.
    double floored(double latency, std::int32_t device) const;

    static constexpr double kAlsaPluginLatency = 0.040;
    static constexpr std::int32_t kAlsaHostApiType = 8;

    std::vector<HostApiEntry> hostApis;
    std::vector<DeviceEntry> devices;
    const std::vector<double> sampleRates{44100, 48000};
    const std::vector<double> bufferSizes{32, 64, 128, 256, 512, 1024, 2048, 4096};
    // The suggested latencies (seconds) the settings offer for both sides of the stream.
    const std::vector<double> latencies{0.005, 0.01, 0.02, 0.04, 0.08, 0.16};

private:
    std::vector<std::shared_ptr<AudioBackend>> backends;
    std::vector<std::shared_ptr<AudioBackend>> listed;  // the backend of each host API entry
    bool pipeWireReached = false;  // the PipeWire backend answered once in this run
};

}  // namespace brisant
