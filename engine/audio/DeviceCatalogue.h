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

    std::vector<HostApiEntry> hostApis;
    std::vector<DeviceEntry> devices;
    const std::vector<double> sampleRates{44100, 48000};
    const std::vector<double> bufferSizes{32, 64, 128, 256, 512, 1024, 2048, 4096};
};

}  // namespace brisant
