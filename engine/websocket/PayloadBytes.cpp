// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/PayloadBytes.h"

namespace brisant {

namespace {

// The fixed part followed by frames x channels floats, or what is wrong with the counts.
PayloadNeed withSamples(std::uint64_t fixed, std::int64_t frames, std::int64_t channels, bool needsChannels)
{
    // The 64-bit parameters hold both the signed and the unsigned 32-bit counts of the layouts
    // unchanged. The test must come before the casts below, which would turn -1 into 2^64 - 1.
    if (frames < 0 || channels < 0)
        return {0, "a negative frame or channel count"};
    if (needsChannels && channels == 0)
        return {0, "no channels"};
    std::uint64_t bytes = 0;
    // Each step is checked because a wrapped result would look like a small need and pass the
    // caller's length check. An upload's unsigned counts can get there: 2^31 frames x 2^31
    // channels is 2^62, and x 4 is 2^64, which would wrap to 0.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(frames), static_cast<std::uint64_t>(channels), &bytes) ||
        __builtin_mul_overflow(bytes, sizeof(float), &bytes) || __builtin_add_overflow(bytes, fixed, &bytes))
        return {0, "more samples than any message can hold"};
    return {bytes};
}

PayloadNeed playbackControlBytes(const std::uint8_t* payload, std::uint64_t payloadSize)
{
    // The command has to be present before it is read; a payload of 3 bytes is told it needs 4 and
    // is refused by the caller.
    if (payloadSize < sizeof(std::uint32_t))
        return {sizeof(std::uint32_t)};
    switch (static_cast<PlaybackCommand>(readLayout<std::uint32_t>(payload))) {
    case PlaybackCommand::Play: return {sizeof(PlaybackPlayPayload)};
    case PlaybackCommand::Seek:
    case PlaybackCommand::Stop: return {sizeof(PlaybackPositionPayload)};
    case PlaybackCommand::UpdateBuffer: {
        if (payloadSize < sizeof(PlaybackUploadPayload))
            return {sizeof(PlaybackUploadPayload)};
        const auto upload = readLayout<PlaybackUploadPayload>(payload);
        // An upload without channels reaches the audio service, which ignores it.
        return withSamples(sizeof(upload), upload.frames, upload.channels, false);
    }
    // Asking for the command word alone lets the message through to the handler, which logs the
    // unknown command.
    default: return {sizeof(std::uint32_t)};
    }
}

}  // namespace

PayloadNeed requiredPayloadBytes(std::uint32_t type, const std::uint8_t* payload, std::uint64_t payloadSize)
{
    switch (static_cast<ClientMessageType>(type)) {
    case ClientMessageType::LivePlayback: {
        if (payloadSize < sizeof(LivePlaybackPayload))
            return {sizeof(LivePlaybackPayload)};
        const auto chunk = readLayout<LivePlaybackPayload>(payload);
        // Live playback is the one type that refuses zero channels; zero frames pass and need just
        // the 16 fixed bytes.
        return withSamples(sizeof(chunk), chunk.frames, chunk.channels, true);
    }
    case ClientMessageType::PluginProcessing: {
        if (payloadSize < sizeof(PluginProcessingPayload))
            return {sizeof(PluginProcessingPayload)};
        // A block without channels holds no samples, like one without frames: both are answered.
        const auto request = readLayout<PluginProcessingPayload>(payload);
        return withSamples(sizeof(request), request.frames, request.channels, false);
    }
    case ClientMessageType::EventRequest: return {sizeof(EventRequestPayload)};
    case ClientMessageType::PlaybackControl: return playbackControlBytes(payload, payloadSize);
    case ClientMessageType::StatusQuery:
    // No payload is read for these, so any length, even zero, is enough.
    default: return {0};
    }
}

}  // namespace brisant
