// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/MessageDispatcher.h"

#include "websocket/FrameHeader.h"
#include "websocket/PayloadBytes.h"

#include "audio/AudioControl.h"
#include "core/Event.h"
#include "core/EventManager.h"
#include "core/TraceRing.h"
#include "plugins/PluginControl.h"

#include <cstring>
#include <memory>
#include <string_view>

namespace brisant {

// Turns one complete client message into a call on the audio service, the plugin chain or the
// event bus. dispatch drops heartbeats, checks the magic, the header size and the payload's counts
// in that order, then looks the type up in this table. Handlers do no bounds checks of their own:
// they copy out their fixed part with readLayout and take trailing samples from samplesAfter. Each
// kind of malformed message is logged once, through flags that are not reset.
const MessageDispatcher::Route MessageDispatcher::routes[] = {
    {ClientMessageType::LivePlayback, &MessageDispatcher::onLivePlayback},
    {ClientMessageType::PluginProcessing, &MessageDispatcher::onPluginProcessing},
    {ClientMessageType::EventRequest, &MessageDispatcher::onEventRequest},
    {ClientMessageType::StatusQuery, &MessageDispatcher::onStatusQuery},
    {ClientMessageType::PlaybackControl, &MessageDispatcher::onPlaybackControl},
};

MessageDispatcher::MessageDispatcher(AudioControl& audio, PluginControl& plugins, EventManager& events, TraceRing& sinkRing)
    : audio(audio), plugins(plugins), events(events), sinkRing(sinkRing)
{
}

void MessageDispatcher::dispatch(const std::uint8_t* data, std::size_t size)
{
    // Must come before the magic check: a heartbeat has no frame header and would otherwise be
    // reported as unframed.
    if (std::string_view(reinterpret_cast<const char*>(data), size) == kHeartbeat)
        return;
    if (size < sizeof(kFrameMagic) || std::memcmp(data, kFrameMagic, sizeof(kFrameMagic)) != 0) {
        if (!unframedReported) {
            log::warn("Ignored a message of {} bytes that is neither a heartbeat nor starts with KIVO (this message will not be reported again)", size);
            unframedReported = true;
        }
        return;
    }
    // Under 32 bytes the header stays zeroed and the size test below refuses the message. A header
    // size above 32 is accepted as long as it fits: with 40, the payload starts at byte 40.
    const FrameHeader header = size >= sizeof(FrameHeader) ? readLayout<FrameHeader>(data) : FrameHeader{};
    const std::uint32_t headerSize = header.headerSize;
    if (size < sizeof(FrameHeader) || headerSize > size) {
        if (!shortHeaderReported) {
            log::warn("Ignored a message of {} bytes that is shorter than its header (this message will not be reported again)", size);
            shortHeaderReported = true;
        }
        return;
    }
    // A smaller header size would make header fields double as payload: with 16, the payload would
    // start at the timestamp.
    if (headerSize < sizeof(FrameHeader)) {
        if (!headerOverlapReported) {
            log::warn("Ignored a message whose header size {} is below the {} bytes of the header (this message will not be reported again)", headerSize, sizeof(FrameHeader));
            headerOverlapReported = true;
        }
        return;
    }
    const std::uint32_t type = header.type;
    const std::uint8_t* payload = data + headerSize;
    // Cannot wrap, since headerSize <= size was checked above. The length comes from the message
    // itself; the header's payloadSize field is not consulted.
    const std::uint64_t payloadSize = size - headerSize;

    // One check before any handler reads: the payload holds the fixed part of its layout and every
    // sample its counts announce, so no handler can read past the message.
    const PayloadNeed needed = requiredPayloadBytes(type, payload, payloadSize);
    // Must precede the length check: with invalid counts needed.bytes is 0, which a payload of any
    // length would satisfy.
    if (needed.invalidCounts != nullptr) {
        if (!invalidCountsReported) {
            log::warn("Ignored a message of type {} whose counts are invalid: {} (this message will not be reported again)", type,
                      needed.invalidCounts);
            invalidCountsReported = true;
        }
        return;
    }
    // Only too short a payload is refused. For 480 frames of 2 channels of live playback the need
    // is 16 + 480 x 2 x 4 = 3856 bytes; bytes beyond that are ignored.
    if (payloadSize < needed.bytes) {
        if (!shortPayloadReported) {
            log::warn("Ignored a message of type {} whose payload of {} bytes is shorter than its content of {} bytes (this message will not be reported again)",
                      type, payloadSize, needed.bytes);
            shortPayloadReported = true;
        }
        return;
    }

    // The handler gets needed.bytes, not the received length, so that samplesAfter can find the
    // size of the samples by subtracting the fixed part.
    for (const Route& route : routes) {
        if (static_cast<std::uint32_t>(route.type) == type) {
            (this->*route.handler)(Payload{payload, needed.bytes});
            return;
        }
    }
    // requiredPayloadBytes asks 0 bytes of a type it does not know, so such a message gets here
    // whatever its length.
    unknownTypeLog.at(spdlog::level::err, "Unknown message type: {}", type);
}

const float* MessageDispatcher::samplesAfter(Payload payload, std::size_t fixedBytes, std::vector<float>& copy)
{
    const std::uint8_t* bytes = payload.bytes + fixedBytes;
    const std::uint64_t size = payload.size - fixedBytes;
    // No samples: nothing is read through the pointer, and there is nothing to copy.
    if (size == 0 || reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0)
        return reinterpret_cast<const float*>(bytes);
    // The division is exact: requiredPayloadBytes made the size from the fixed part plus whole
    // floats. The result points into the caller's vector, which must outlive its use.
    copy.resize(size / sizeof(float));
    std::memcpy(copy.data(), bytes, copy.size() * sizeof(float));
    return copy.data();
}

void MessageDispatcher::onLivePlayback(Payload payload)
{
    const auto chunk = readLayout<LivePlaybackPayload>(payload.bytes);
    std::vector<float> copy;
    const float* samples = samplesAfter(payload, sizeof(chunk), copy);
    // The trace record is optional: with none to fill, the samples are still pushed, and
    // commitRecord is called only after a record was obtained.
    auto* record = beginRecordAs<WsSinkRecord>(sinkRing);
    if (record != nullptr) {
        record->timeRealStart = traceNowMs();
        record->numFramesRecv = static_cast<std::uint64_t>(static_cast<std::int64_t>(chunk.frames));
    }
    // Runs between the two time stamps, so the record spans the push but not the possible copy of
    // the samples above.
    const std::uint64_t put = audio.pushLivePlayback(chunk.frames, chunk.channels, chunk.sampleRate, samples, chunk.interleaved == 1);
    if (record != nullptr) {
        record->numFramesPut = put;
        record->timeRealEnd = traceNowMs();
        commitRecord(sinkRing);
    }
}

void MessageDispatcher::onPluginProcessing(Payload payload)
{
    const auto request = readLayout<PluginProcessingPayload>(payload.bytes);
    std::vector<float> copy;
    // A block with zero frames or channels gets here too, with a payload of just the 20 fixed
    // bytes and no samples behind the pointer.
    plugins.processAudio(request.slot, request.frames, request.channels, request.interleaved == 1,
                         samplesAfter(payload, sizeof(request), copy));
}

void MessageDispatcher::onEventRequest(Payload payload)
{
    switch (static_cast<EventRequestCode>(readLayout<EventRequestPayload>(payload.bytes).code)) {
    case EventRequestCode::Exit: events.dispatch(std::make_shared<RequestExitEvent>()); break;
    case EventRequestCode::ShowGui: events.dispatch(std::make_shared<RequestShowGuiEvent>()); break;
    case EventRequestCode::HideGui: events.dispatch(std::make_shared<RequestHideGuiEvent>()); break;
    // Other codes are dropped without a log line.
    default: break;
    }
}

void MessageDispatcher::onStatusQuery(Payload)
{
    plugins.notifyPluginStatus(false);
    audio.notifyStatus();
}

void MessageDispatcher::onPlaybackControl(Payload payload)
{
    // Every playback layout starts with the command word, so the cases read their whole layout
    // again from the same address. requiredPayloadBytes chose the needed size by this same word.
    const auto command = readLayout<std::uint32_t>(payload.bytes);
    switch (static_cast<PlaybackCommand>(command)) {
    case PlaybackCommand::Play: {
        const auto play = readLayout<PlaybackPlayPayload>(payload.bytes);
        audio.onPlaybackPlay(play.start, play.end);
        return;
    }
    case PlaybackCommand::Seek:
        audio.onPlaybackSeek(readLayout<PlaybackPositionPayload>(payload.bytes).seconds);
        return;
    case PlaybackCommand::Stop:
        audio.onPlaybackStop(readLayout<PlaybackPositionPayload>(payload.bytes).seconds);
        return;
    case PlaybackCommand::UpdateBuffer: {
        const auto upload = readLayout<PlaybackUploadPayload>(payload.bytes);
        std::vector<float> copy;
        audio.onPlaybackUpdateBuffer(static_cast<std::int32_t>(upload.frames), static_cast<std::int32_t>(upload.channels),
                                     upload.sampleRate, samplesAfter(payload, sizeof(upload), copy), upload.interleaved == 1);
        return;
    }
    // Reachable because playbackControlBytes asks only for the command word when it does not know
    // the command.
    default:
        unknownCommandLog.at(spdlog::level::err, "Unknown playback control command: {}", command);
        return;
    }
}

}  // namespace brisant
