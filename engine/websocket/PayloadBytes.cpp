// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/PayloadBytes.h"

namespace brisant {

namespace {

// The fixed part followed by frames x channels floats; nothing when the counts are out of range
// or the size overflows.
std::optional<std::uint64_t> withSamples(std::uint64_t fixed, std::int64_t frames, std::int64_t channels, std::int64_t minChannels)
{
    if (frames < 0 || channels < minChannels)
        return std::nullopt;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(frames), static_cast<std::uint64_t>(channels), &bytes) ||
        __builtin_mul_overflow(bytes, sizeof(float), &bytes) || __builtin_add_overflow(bytes, fixed, &bytes))
        return std::nullopt;
    return bytes;
}

std::optional<std::uint64_t> playbackControlBytes(const std::uint8_t* payload, std::uint64_t payloadSize)
{
    if (payloadSize < sizeof(std::uint32_t))
        return sizeof(std::uint32_t);
    switch (static_cast<PlaybackCommand>(readLayout<std::uint32_t>(payload))) {
    case PlaybackCommand::Play: return sizeof(PlaybackPlayPayload);
    case PlaybackCommand::Seek:
    case PlaybackCommand::Stop: return sizeof(PlaybackPositionPayload);
    case PlaybackCommand::UpdateBuffer: {
        if (payloadSize < sizeof(PlaybackUploadPayload))
            return sizeof(PlaybackUploadPayload);
        const auto upload = readLayout<PlaybackUploadPayload>(payload);
        // An upload without channels reaches the audio service, which ignores it.
        return withSamples(sizeof(upload), upload.frames, upload.channels, 0);
    }
    default: return sizeof(std::uint32_t);
    }
}

}  // namespace

std::optional<std::uint64_t> requiredPayloadBytes(std::uint32_t type, const std::uint8_t* payload, std::uint64_t payloadSize)
{
    switch (static_cast<ClientMessageType>(type)) {
    case ClientMessageType::LivePlayback: {
        if (payloadSize < sizeof(LivePlaybackPayload))
            return sizeof(LivePlaybackPayload);
        const auto chunk = readLayout<LivePlaybackPayload>(payload);
        return withSamples(sizeof(chunk), chunk.frames, chunk.channels, 1);
    }
    case ClientMessageType::PluginProcessing: {
        if (payloadSize < sizeof(PluginProcessingPayload))
            return sizeof(PluginProcessingPayload);
        const auto request = readLayout<PluginProcessingPayload>(payload);
        return withSamples(sizeof(request), request.frames, request.channels, 1);
    }
    case ClientMessageType::EventRequest: return sizeof(EventRequestPayload);
    case ClientMessageType::PlaybackControl: return playbackControlBytes(payload, payloadSize);
    case ClientMessageType::StatusQuery:
    default: return 0;
    }
}

}  // namespace brisant
