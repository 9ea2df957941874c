// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brisant {

// Room in the client's send buffer set aside for the answer to one block, so that neither other
// messages nor later blocks can take it.
struct AnswerRoom {
    std::uint64_t connection = 0;  // the connection it is held on; 0: none (the answer takes its chance)
    std::size_t bytes = 0;         // set aside
    bool processed = false;        // true: room for the processed block; false: for 0 frames only
};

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

    // Every block that gets an answer holds room for it when it comes in. Room for the processed
    // block of frames x channels is set aside when the client has read enough of what it was sent;
    // otherwise room for 0 frames only, which is always there: the block is then answered with 0
    // frames. A client holds room for so many 0-frame answers only before the engine stops reading
    // what it sends until it reads again.
    virtual AnswerRoom holdAnswerRoom(std::size_t frames, std::size_t channels)
    {
        return {0, 0, frames > 0 && channels > 0};
    }
    // Sends the answer to a block (as sendProcessedBlock) and gives its room back. Samples go only
    // with room held for them. An answer for a connection that has closed since goes nowhere.
    virtual void sendBlockAnswer(std::int32_t slot, std::span<const float* const> channels, std::size_t frames,
                                 const AnswerRoom&)
    {
        sendProcessedBlock(slot, channels, frames);
    }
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
