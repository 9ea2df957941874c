// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

namespace brisant {

// The audio status the client receives: the devices, the stream's channels and rate, and the
// status text.
//
// Threads: built and serialised on the loop thread.
struct StatusReport {
    std::string hostApiName;
    std::string inputDeviceName;
    std::string outputDeviceName;
    std::int32_t playbackChannelNumber = 0;
    std::int32_t recordingChannelIndex = 0;
    std::int32_t recordingChannelNumber = 0;
    double sampleRate = 0;
    std::string status;

    // The compact JSON object, keys in byte order; invalid UTF-8 in a name becomes U+FFFD.
    std::string toJson() const;
};

}  // namespace brisant
