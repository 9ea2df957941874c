// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "websocket/FrameHeader.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace brisant {

// The messages of the front-end's WebSocket: their types and, for each, the layout of the
// payload that follows the FrameHeader (little-endian, packed). Samples follow the fixed part of
// a payload where a layout says so.

inline constexpr std::string_view kHeartbeat = "<HB>";

// Types of the messages the client sends.
enum class ClientMessageType : std::uint32_t {
    LivePlayback = 0,
    PluginProcessing = 1,
    EventRequest = 3,
    StatusQuery = 5,
    PlaybackControl = 8,
};

// Types of the messages the engine sends.
enum class EngineMessageType : std::uint32_t {
    Capture = 0,
    ProcessedBlock = 2,
    PluginStatus = 5,
    AudioStatus = 6,
    DeviceChange = 7,
};

// Codes of an event request.
enum class EventRequestCode : std::uint32_t { Exit = 0, ShowGui = 1, HideGui = 2 };

// Commands of a playback control message: the first word of its payload.
enum class PlaybackCommand : std::uint32_t { Play = 0, Seek = 1, Stop = 2, UpdateBuffer = 3 };

#pragma pack(push, 1)
// Client, type 0: float samples follow.
struct LivePlaybackPayload {
    std::int32_t frames;
    std::int32_t channels;
    float sampleRate;
    std::int32_t interleaved;  // 1 = true, anything else = false
};
// Client, type 1: float samples follow.
struct PluginProcessingPayload {
    std::int32_t slot;
    std::int32_t frames;
    std::int32_t channels;
    std::uint32_t unused;
    std::int32_t interleaved;  // 1 = true
};
// Client, type 3.
struct EventRequestPayload {
    std::uint32_t code;
};
// Client, type 8, command 0.
struct PlaybackPlayPayload {
    std::uint32_t command;
    float start;  // seconds
    float end;
};
// Client, type 8, commands 1 (seek) and 2 (stop).
struct PlaybackPositionPayload {
    std::uint32_t command;
    float seconds;
};
// Client, type 8, command 3: float samples follow.
struct PlaybackUploadPayload {
    std::uint32_t command;
    std::uint32_t unused[2];
    std::uint32_t frames;
    std::uint32_t channels;
    float sampleRate;
    std::int32_t interleaved;  // 1 = true
};
// Engine, type 0: the format block, the mono samples, then the trailer.
struct CaptureFormat {
    std::uint32_t frames;
    std::uint32_t channels;  // 1
    float sampleRate;        // 44100
    std::uint32_t one;
};
struct PlaybackTrailer {
    std::uint32_t playbackActive;  // 0 or 1
    float playbackPosition;        // seconds
    float outputLevel0;            // dB
    float outputLevel1;
};
// Engine, type 2: interleaved float samples follow.
struct ProcessedBlockPayload {
    std::int32_t slot;
    std::int32_t frames;
    std::int32_t channels;
    float sampleRate;  // 44100
    std::int32_t one;
};
#pragma pack(pop)

static_assert(sizeof(LivePlaybackPayload) == 16);
static_assert(sizeof(PluginProcessingPayload) == 20);
static_assert(sizeof(EventRequestPayload) == 4);
static_assert(sizeof(PlaybackPlayPayload) == 12);
static_assert(sizeof(PlaybackPositionPayload) == 8);
static_assert(sizeof(PlaybackUploadPayload) == 28);
static_assert(sizeof(CaptureFormat) == 16);
static_assert(sizeof(PlaybackTrailer) == 16);
static_assert(sizeof(ProcessedBlockPayload) == 20);

// A layout read from bytes that need not be aligned (headerSize is the client's choice).
template <typename Layout>
Layout readLayout(const std::uint8_t* bytes)
{
    Layout value;
    std::memcpy(&value, bytes, sizeof(Layout));
    return value;
}

}  // namespace brisant
