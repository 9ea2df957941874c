// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "websocket/MessageFormats.h"

#include "core/Log.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisant {

class AudioControl;
class EventManager;
class PluginControl;
struct TraceRing;

// Routes one complete client message to what it asks of: live playback, playback control and the
// status query to the audio service, blocks for processing and the status query to the plugin
// chain, event requests to the event bus. The framing is checked once, and the payload is checked
// to hold everything its counts announce, before a handler reads a byte; then a table picks the
// handler of the message's type.
//
// Threads: loop thread only.
class MessageDispatcher {
public:
    MessageDispatcher(AudioControl& audio, PluginControl& plugins, EventManager& events, TraceRing& sinkRing);

    void dispatch(const std::uint8_t* data, std::size_t size);

private:
    // A payload whose size is checked: bytes holds at least size bytes, all of which the handler
    // may read.
    struct Payload {
        const std::uint8_t* bytes;
        std::uint64_t size;
    };
    using Handler = void (MessageDispatcher::*)(Payload payload);
    struct Route {
        ClientMessageType type;
        Handler handler;
    };

    void onLivePlayback(Payload payload);
    void onPluginProcessing(Payload payload);
    void onEventRequest(Payload payload);
    void onStatusQuery(Payload payload);
    void onPlaybackControl(Payload payload);

    // The samples after a layout of fixedBytes, on a float boundary: in place, or in copy when
    // they do not start on one (headerSize is the client's choice; a header of 32 bytes keeps them
    // aligned, so the copy is rare and is not kept).
    static const float* samplesAfter(Payload payload, std::size_t fixedBytes, std::vector<float>& copy);

    static const Route routes[];

    AudioControl& audio;
    PluginControl& plugins;
    EventManager& events;
    TraceRing& sinkRing;

    bool unframedReported = false;
    bool shortHeaderReported = false;
    bool shortPayloadReported = false;
    bool invalidCountsReported = false;
    bool headerOverlapReported = false;
    LogThrottle unknownTypeLog;
    LogThrottle unknownCommandLog;
};

}  // namespace brisant
