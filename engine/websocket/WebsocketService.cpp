#include "websocket/WebsocketService.h"

#include "websocket/MessageFormats.h"
#include "websocket/PayloadBytes.h"

#include "audio/AudioService.h"
#include "core/Event.h"
#include "core/EventManager.h"
#include "core/Log.h"
#include "core/ServiceRegistry.h"
#include "core/TraceRing.h"
#include "plugins/PluginPanel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brisant {

namespace {

constexpr std::uint64_t kCaptureCapacity = 44100;
constexpr float kCaptureRate = 44100.0f;
constexpr std::uint64_t kSuicideDelayMs = 60000;
constexpr std::uint64_t kCaptureFirstTickMs = 50;
constexpr std::uint64_t kCaptureIntervalMs = 20;
constexpr std::string_view kExtraConnectionReason = "Only 1 connection is supported.";
constexpr int kExtraConnectionCode = 503;


// Client payloads need not start on a float boundary (headerSize is the client's choice).
const float* alignedSamples(const std::uint8_t* bytes, std::uint64_t size, std::vector<float>& copy)
{
    // No samples: nothing is read through the pointer, and there is nothing to copy.
    if (size == 0 || reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0)
        return reinterpret_cast<const float*>(bytes);
    copy.resize(size / sizeof(float));
    std::memcpy(copy.data(), bytes, copy.size() * sizeof(float));
    return copy.data();
}

void printLine(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace

WebsocketService::WebsocketService(bool suicideEnabled, const ServerSettings& settings)
    : captureRing(kCaptureCapacity), sendBuffer(kCaptureCapacity, 0.0f), suicideEnabled(suicideEnabled)
{
    uv_loop_t* uvLoop = uv_default_loop();
    try {
        loop = std::make_unique<LoopTaskQueue>(uvLoop);
    } catch (const std::runtime_error& error) {
        log::err("Failed to create the WebSocket loop wake-up: {}", error.what());
    }

    srcRing = &openTraceRing(kWsSrcRingFile, sizeof(WsSrcRecord));
    sinkRing = &openTraceRing(kWsSinkRingFile, sizeof(WsSinkRecord));

    suicideTimer.init(uv_timer_init, uvLoop);
    suicideTimer->data = this;
    if (suicideEnabled)
        startSuicideCountdown();

    app = std::make_unique<WebsocketServer>(uvLoop, settings, static_cast<ConnectionHandler&>(*this));
    if (const int port = app->listen("127.0.0.1", 0); port >= 0)
        onListen(port);

    captureTimer.init(uv_timer_init, uvLoop);
    captureTimer->data = this;
    nextCaptureTickMs = uv_now(uvLoop) + kCaptureFirstTickMs;
    uv_timer_start(captureTimer.get(), &WebsocketService::onCaptureTimer, kCaptureFirstTickMs, 0);
}

WebsocketService::~WebsocketService()
{
    shutdown();
}

void WebsocketService::shutdown()
{
    playbackHandler = nullptr;
    captureTimer.reset();
    suicideTimer.reset();
    client = nullptr;
    app.reset();
    // Closed, not destroyed: other threads (the device monitor's) may still defer, and are refused.
    if (loop)
        loop->close();
}

void WebsocketService::onListen(int port)
{
    listenPort = port;
    log::info("Listening on port {}", port);
    std::printf("{ \"port\": %d }\n", port);
    std::fflush(stdout);
}

bool WebsocketService::defer(std::function<void()> task)
{
    return loop != nullptr && loop->post(std::move(task));
}

void WebsocketService::startSuicideCountdown()
{
    printLine("suiciding counting down ...\n");
    uv_timer_start(suicideTimer.get(), &WebsocketService::onSuicideTimer, kSuicideDelayMs, 0);
}

void WebsocketService::onSuicideTimer(uv_timer_t*)
{
    printLine("suiciding ...\n");
    std::abort();
}

void WebsocketService::onOpen(WebsocketConnection& connection)
{
    if (client != nullptr) {
        connection.end(kExtraConnectionCode, kExtraConnectionReason);
        log::warn("Extra connection rejected");
        return;
    }
    client = &connection;
    log::info("Connection open");
    uv_timer_stop(suicideTimer.get());
}

void WebsocketService::onClose(WebsocketConnection& connection, int code, std::string_view reason)
{
    if (&connection == client) {
        client = nullptr;
        uv_timer_stop(suicideTimer.get());
        if (suicideEnabled)
            startSuicideCountdown();
    }
    log::info("Connection closed, code: {}, reason: {}", code, reason);
}

int WebsocketService::pushCapture(const float* samples, unsigned long channels, unsigned long frames)
{
    return captureRing.push(samples, channels, frames);
}

int WebsocketService::setPlaybackStatus(bool playing, double positionSeconds, float level0, float level1)
{
    playbackActive.store(playing, std::memory_order_relaxed);
    playbackPosition.store(static_cast<float>(positionSeconds), std::memory_order_relaxed);
    outputLevel0.store(level0, std::memory_order_relaxed);
    outputLevel1.store(level1, std::memory_order_relaxed);
    return 0;
}

// A libuv repeat timer re-arms from the time its callback runs, so every tick would come a
// little late and the stream would fall behind 50 messages a second; the next tick is kept on
// a fixed 20 ms grid instead (restarted from now after a stall longer than one interval).
void WebsocketService::onCaptureTimer(uv_timer_t* timer)
{
    auto* self = static_cast<WebsocketService*>(timer->data);
    if (self == nullptr)
        return;
    self->captureTick();
    const std::uint64_t now = uv_now(timer->loop);
    self->nextCaptureTickMs += kCaptureIntervalMs;
    if (self->nextCaptureTickMs + kCaptureIntervalMs <= now)
        self->nextCaptureTickMs = now + kCaptureIntervalMs;
    uv_timer_start(timer, &WebsocketService::onCaptureTimer, self->nextCaptureTickMs > now ? self->nextCaptureTickMs - now : 0, 0);
}

void WebsocketService::captureTick()
{
    if (captureLost && captureRing.framesReady() == 0 && captureLost())
        return;
    auto* record = beginRecordAs<WsSrcRecord>(*srcRing);
    if (record != nullptr)
        record->timeRealStart = traceNowMs();

    std::fill(sendBuffer.begin(), sendBuffer.end(), 0.0f);
    const std::uint64_t n = captureRing.pop(sendBuffer.data(), sendBuffer.size());
    const std::uint32_t frames = static_cast<std::uint32_t>(n);

    const FrameHeader header = makeFrameHeader(static_cast<std::uint32_t>(EngineMessageType::Capture), sizeof(CaptureFormat) + frames * sizeof(float));
    const CaptureFormat format{frames, 1, kCaptureRate, 1};
    const PlaybackTrailer trailer{playbackActive.load(std::memory_order_relaxed) ? 1u : 0u,
                                  playbackPosition.load(std::memory_order_relaxed),
                                  outputLevel0.load(std::memory_order_relaxed),
                                  outputLevel1.load(std::memory_order_relaxed)};
    const SendStatus status = sendFragments({{&header, sizeof(header)},
                                      {&format, sizeof(format)},
                                      {sendBuffer.data(), frames * sizeof(float)},
                                      {&trailer, sizeof(trailer)}});

    if (record != nullptr) {
        record->timeRealEnd = traceNowMs();
        record->numFrames = n;
        record->sendingStatus = status;
        std::memset(record->zero, 0, sizeof(record->zero));
        commitRecord(*srcRing);
    }
}

void WebsocketService::onMessage(WebsocketConnection&, const std::uint8_t* data, std::size_t size)
{
    dispatchMessage(data, size);
}

void WebsocketService::dispatchMessage(const std::uint8_t* data, std::size_t size)
{
    if (std::string_view(reinterpret_cast<const char*>(data), size) == kHeartbeat)
        return;
    if (size < sizeof(kFrameMagic) || std::memcmp(data, kFrameMagic, sizeof(kFrameMagic)) != 0) {
        if (!unframedReported) {
            log::warn("Ignored a message of {} bytes that is neither a heartbeat nor starts with KIVO (this message will not be reported again)", size);
            unframedReported = true;
        }
        return;
    }
    const FrameHeader header = size >= sizeof(FrameHeader) ? readLayout<FrameHeader>(data) : FrameHeader{};
    const std::uint32_t headerSize = header.headerSize;
    if (size < sizeof(FrameHeader) || headerSize > size) {
        if (!shortHeaderReported) {
            log::warn("Ignored a message of {} bytes that is shorter than its header (this message will not be reported again)", size);
            shortHeaderReported = true;
        }
        return;
    }
    if (headerSize < sizeof(FrameHeader)) {
        if (!headerOverlapReported) {
            log::warn("Ignored a message whose header size {} is below the {} bytes of the header (this message will not be reported again)", headerSize, sizeof(FrameHeader));
            headerOverlapReported = true;
        }
        return;
    }
    const std::uint32_t type = header.type;
    const std::uint8_t* payload = data + headerSize;
    const std::uint64_t payloadSize = size - headerSize;

    // One check before any handler reads: the payload holds the fixed part of its layout and every
    // sample its counts announce, so no handler can read past the message.
    const std::optional<std::uint64_t> needed = requiredPayloadBytes(type, payload, payloadSize);
    if (!needed || payloadSize < *needed) {
        if (!shortPayloadReported) {
            log::warn("Ignored a message of type {} whose payload of {} bytes is shorter than its content (this message will not be reported again)", type, payloadSize);
            shortPayloadReported = true;
        }
        return;
    }

    std::vector<float> alignedCopy;
    switch (static_cast<ClientMessageType>(type)) {
    case ClientMessageType::LivePlayback: {
        if (!playbackHandler)
            return;
        const auto chunk = readLayout<LivePlaybackPayload>(payload);
        const float* samples = alignedSamples(payload + sizeof(chunk), *needed - sizeof(chunk), alignedCopy);
        auto* record = beginRecordAs<WsSinkRecord>(*sinkRing);
        if (record != nullptr) {
            record->timeRealStart = traceNowMs();
            record->numFramesRecv = static_cast<std::uint64_t>(static_cast<std::int64_t>(chunk.frames));
        }
        const std::uint64_t put = playbackHandler(chunk.frames, chunk.channels, chunk.sampleRate, samples, chunk.interleaved == 1);
        if (record != nullptr) {
            record->numFramesPut = put;
            record->timeRealEnd = traceNowMs();
            commitRecord(*sinkRing);
        }
        return;
    }
    case ClientMessageType::PluginProcessing: {
        const auto request = readLayout<PluginProcessingPayload>(payload);
        if (auto* plugin = findServiceAs<PluginPanel>("Plugin"))
            plugin->processAudio(request.slot, request.frames, request.channels, request.interleaved == 1,
                                 alignedSamples(payload + sizeof(request), *needed - sizeof(request), alignedCopy));
        return;
    }
    case ClientMessageType::EventRequest: {
        auto* events = findServiceAs<EventManager>("Event");
        if (events == nullptr)
            return;
        switch (static_cast<EventRequestCode>(readLayout<EventRequestPayload>(payload).code)) {
        case EventRequestCode::Exit: events->dispatch(std::make_shared<RequestExitEvent>()); break;
        case EventRequestCode::ShowGui: events->dispatch(std::make_shared<RequestShowGuiEvent>()); break;
        case EventRequestCode::HideGui: events->dispatch(std::make_shared<RequestHideGuiEvent>()); break;
        default: break;
        }
        return;
    }
    case ClientMessageType::StatusQuery: {
        if (auto* plugin = findServiceAs<PluginPanel>("Plugin"))
            plugin->notifyPluginStatus(false);
        if (auto* audio = findServiceAs<AudioService>("Audio"))
            audio->notifyStatus();
        return;
    }
    case ClientMessageType::PlaybackControl: {
        const auto command = readLayout<std::uint32_t>(payload);
        switch (static_cast<PlaybackCommand>(command)) {
        case PlaybackCommand::Play: {
            const auto play = readLayout<PlaybackPlayPayload>(payload);
            if (auto* audio = findServiceAs<AudioService>("Audio"))
                audio->onPlaybackPlay(play.start, play.end);
            return;
        }
        case PlaybackCommand::Seek:
        case PlaybackCommand::Stop: {
            auto* audio = findServiceAs<AudioService>("Audio");
            if (audio == nullptr)
                return;
            const float seconds = readLayout<PlaybackPositionPayload>(payload).seconds;
            if (static_cast<PlaybackCommand>(command) == PlaybackCommand::Seek)
                audio->onPlaybackSeek(seconds);
            else
                audio->onPlaybackStop(seconds);
            return;
        }
        case PlaybackCommand::UpdateBuffer: {
            const auto upload = readLayout<PlaybackUploadPayload>(payload);
            if (auto* audio = findServiceAs<AudioService>("Audio"))
                audio->onPlaybackUpdateBuffer(static_cast<std::int32_t>(upload.frames), static_cast<std::int32_t>(upload.channels),
                                              upload.sampleRate, alignedSamples(payload + sizeof(upload), *needed - sizeof(upload), alignedCopy),
                                              upload.interleaved == 1);
            return;
        }
        default:
            unknownCommandLog.at(spdlog::level::err, "Unknown playback control command: {}", command);
            return;
        }
    }
    default:
        unknownTypeLog.at(spdlog::level::err, "Unknown message type: {}", type);
        return;
    }
}

}  // namespace brisant
