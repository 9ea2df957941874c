// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace brisant {

// What the front-end's messages ask of the plugin chain; the WebSocket service routes them here.
//
// Threads: loop thread only.
class PluginControl {
public:
    virtual ~PluginControl() = default;

    // A block for the plugin of slot; its answer goes out through ClientOut::sendProcessedBlock.
    virtual void processAudio(std::int32_t slot, std::int32_t numSamples, std::int32_t numChannels, bool interleaved,
                              const float* samples) = 0;
    // Sends the slots' plugin status, saving the chain first when saveFirst is set.
    virtual void notifyPluginStatus(bool saveFirst) = 0;
};

}  // namespace brisant
