// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine sends: the raw send paths and the framing of every message the front-end
// receives, from the layouts of MessageFormats.h.
#include "websocket/WebsocketService.h"

#include "websocket/FrameHeader.h"
#include "websocket/MessageFormats.h"

#include "core/Log.h"

#include <cstring>
#include <vector>

namespace brisant {

namespace {

// The plugins run at this rate whatever the device's, and the processed block says so.
constexpr float kProcessedRate = 44100.0f;

// The processed block's layout is stored as the first words of a float buffer.
static_assert(sizeof(ProcessedBlockPayload) % sizeof(float) == 0);
constexpr std::size_t kProcessedLayoutWords = sizeof(ProcessedBlockPayload) / sizeof(float);

}  // namespace

SendStatus WebsocketService::send(const void* data, std::size_t size)
{
    if (!serving)
        return kSendDropped;
    if (client == nullptr) {
        if (!sendNoClientReported) {
            log::err("Failed to send data of length {}, reason: no client is connected. (this message will not be reported again)", size);
            sendNoClientReported = true;
        }
        return kSendDropped;
    }
    const MessagePiece piece{data, size};
    const SendStatus status = client->send({&piece, 1});
    if (status == kSendBackpressure)
        backpressureLog.at(spdlog::level::warn, "The server is under backpressure.");
    else if (status == kSendDropped)
        droppedLog.at(spdlog::level::err, "The message is dropped due to backpressure.");
    return status;
}

SendStatus WebsocketService::sendJsonMessage(EngineMessageType type, std::string_view json)
{
    const FrameHeader header = makeFrameHeader(static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(json.size()));
    std::vector<char> message(sizeof(header) + json.size());
    std::memcpy(message.data(), &header, sizeof(header));
    std::memcpy(message.data() + sizeof(header), json.data(), json.size());
    return send(message.data(), message.size());
}

void WebsocketService::sendAudioStatus(std::string_view json)
{
    sendJsonMessage(EngineMessageType::AudioStatus, json);
}

void WebsocketService::sendDeviceChange(std::string_view json)
{
    sendJsonMessage(EngineMessageType::DeviceChange, json);
}

// The header and the JSON text leave as two frames of one message.
void WebsocketService::sendPluginStatus(std::string_view json)
{
    const FrameHeader header = makeFrameHeader(static_cast<std::uint32_t>(EngineMessageType::PluginStatus),
                                               static_cast<std::uint32_t>(json.size()));
    sendFragments({{&header, sizeof(header)}, {json.data(), json.size()}});
}

// Two frames: the header (whose payload size the front-end has always found 0 here), then the
// layout and the samples, interleaved once from the plugin's planes into the buffer that is sent.
// The connection copies only what the socket cannot take at once.
void WebsocketService::sendProcessedBlock(std::int32_t slot, std::span<const float* const> channels, std::size_t frames)
{
    const std::size_t channelCount = frames == 0 ? 0 : channels.size();
    const std::size_t frameCount = channelCount == 0 ? 0 : frames;
    const ProcessedBlockPayload layout{slot, static_cast<std::int32_t>(frameCount), static_cast<std::int32_t>(channelCount),
                                       kProcessedRate, 1};
    processedBlock.resize(kProcessedLayoutWords + frameCount * channelCount);
    std::memcpy(processedBlock.data(), &layout, sizeof(layout));
    float* out = processedBlock.data() + kProcessedLayoutWords;
    for (std::size_t c = 0; c < channelCount; ++c) {
        const float* in = channels[c];
        for (std::size_t s = 0; s < frameCount; ++s)
            out[s * channelCount + c] = in[s];
    }
    const FrameHeader header = makeFrameHeader(static_cast<std::uint32_t>(EngineMessageType::ProcessedBlock), 0);
    sendFragments({{&header, sizeof(header)}, {processedBlock.data(), processedBlock.size() * sizeof(float)}});
}

SendStatus WebsocketService::sendFragments(std::span<const MessagePiece> pieces)
{
    if (!serving)
        return kSendDropped;
    if (client == nullptr) {
        if (!fragmentsNoClientReported) {
            std::size_t total = 0;
            for (const MessagePiece& piece : pieces)
                total += piece.size;
            log::err("Failed to send data of length {}, reason: no client is connected. (this message will not be reported again)", total);
            fragmentsNoClientReported = true;
        }
        return kSendDropped;
    }
    if (pieces.empty())
        return kSendDropped;
    return client->send(pieces);
}

}  // namespace brisant
