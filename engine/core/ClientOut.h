// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brisant {

// What the services send to the front-end. The WebSocket service implements it and frames each
// message from its wire layouts; the audio service and the plugin panel get it at construction,
// so neither knows how a message looks on the wire.
//
// Threads: loop thread only. A call with no client connected is dropped there (and said once).
class ClientOut {
public:
    virtual ~ClientOut() = default;

    // The audio status as JSON (message type 6).
    virtual void sendAudioStatus(std::string_view json) = 0;
    // The device lists changed (message type 7), json as its payload.
    virtual void sendDeviceChange(std::string_view json) = 0;
    // The slots' plugin descriptions as JSON (message type 5).
    virtual void sendPluginStatus(std::string_view json) = 0;
    // A block the plugin of slot returned (message type 2): channels.size() planes of frames
    // samples each, sent interleaved. An empty span (or 0 frames) answers a block that was not
    // processed.
    virtual void sendProcessedBlock(std::int32_t slot, std::span<const float* const> channels, std::size_t frames) = 0;
};

// For programs that run a service with no front-end at all (benchmarks, the config fuzzer):
// whatever is sent goes nowhere.
class NoClientOut final : public ClientOut {
public:
    void sendAudioStatus(std::string_view) override {}
    void sendDeviceChange(std::string_view) override {}
    void sendPluginStatus(std::string_view) override {}
    void sendProcessedBlock(std::int32_t, std::span<const float* const>, std::size_t) override {}
};

}  // namespace brisant
