#include "WebsocketService.h"

#include "FrameHeader.h"

#include "audio/AudioService.h"
#include "core/Event.h"
#include "core/EventManager.h"
#include "core/Log.h"
#include "core/ServiceRegistry.h"
#include "core/TraceRing.h"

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
constexpr std::string_view kHeartbeat = "<HB>";
constexpr std::string_view kExtraConnectionReason = "Only 1 connection is supported.";
constexpr int kExtraConnectionCode = 503;

#pragma pack(push, 1)
struct CaptureFormat {
    std::uint32_t frames;
    std::uint32_t channels;
    float sampleRate;
    std::uint32_t one;
};
struct PlaybackTrailer {
    std::uint32_t playbackActive;
    float playbackPosition;
    float outputLevel0;
    float outputLevel1;
};
#pragma pack(pop)

template <typename T>
T readAt(const std::uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// Bytes of sample data a message announces; false when a count is out of range (a stream of
// frames needs at least one channel to read them from).
bool sampleBytes(std::int64_t frames, std::int64_t channels, std::uint64_t& bytes, std::int64_t minChannels = 1)
{
    if (frames < 0 || channels < minChannels)
        return false;
    bytes = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels) * sizeof(float);
    return true;
}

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
    loop.reset();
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

int WebsocketService::send(const void* data, std::size_t size)
{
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

int WebsocketService::sendJsonMessage(std::uint32_t type, std::string_view json)
{
    const FrameHeader header = makeFrameHeader(type, static_cast<std::uint32_t>(json.size()));
    std::vector<char> message(sizeof(header) + json.size());
    std::memcpy(message.data(), &header, sizeof(header));
    std::memcpy(message.data() + sizeof(header), json.data(), json.size());
    return send(message.data(), message.size());
}

int WebsocketService::sendAudioStatus(std::string_view json)
{
    return sendJsonMessage(6, json);
}

int WebsocketService::sendDeviceChange(std::string_view json)
{
    return sendJsonMessage(7, json);
}

int WebsocketService::sendFragments(std::span<const MessagePiece> pieces)
{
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
    auto* record = beginRecordAs<WsSrcRecord>(*srcRing);
    if (record != nullptr)
        record->timeRealStart = traceNowMs();

    std::fill(sendBuffer.begin(), sendBuffer.end(), 0.0f);
    const std::uint64_t n = captureRing.pop(sendBuffer.data(), sendBuffer.size());
    const std::uint32_t frames = static_cast<std::uint32_t>(n);

    const FrameHeader header = makeFrameHeader(0, sizeof(CaptureFormat) + frames * sizeof(float));
    const CaptureFormat format{frames, 1, kCaptureRate, 1};
    const PlaybackTrailer trailer{playbackActive.load(std::memory_order_relaxed) ? 1u : 0u,
                                  playbackPosition.load(std::memory_order_relaxed),
                                  outputLevel0.load(std::memory_order_relaxed),
                                  outputLevel1.load(std::memory_order_relaxed)};
    const int status = sendFragments({{&header, sizeof(header)},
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
    const auto headerSize = size >= sizeof(FrameHeader) ? readAt<std::uint32_t>(data, 4) : 0;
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
    const std::uint32_t type = readAt<std::uint32_t>(data, 8);
    const std::uint8_t* payload = data + headerSize;
    const std::uint64_t payloadSize = size - headerSize;

    // Each handler names the bytes its content needs; a shorter payload is not dispatched.
    const auto holds = [&](bool countsValid, std::uint64_t needed) {
        if (countsValid && payloadSize >= needed)
            return true;
        if (!shortPayloadReported) {
            log::warn("Ignored a message of type {} whose payload of {} bytes is shorter than its content (this message will not be reported again)", type, payloadSize);
            shortPayloadReported = true;
        }
        return false;
    };

    std::uint64_t samplesSize = 0;
    std::vector<float> alignedCopy;
    switch (type) {
    case 0: {
        if (!holds(true, 16))
            return;
        const auto frames = readAt<std::int32_t>(payload, 0);
        const auto channels = readAt<std::int32_t>(payload, 4);
        const bool countsValid = sampleBytes(frames, channels, samplesSize);
        if (!holds(countsValid, 16 + samplesSize) || !playbackHandler)
            return;
        const float sampleRate = readAt<float>(payload, 8);
        const bool interleaved = readAt<std::int32_t>(payload, 12) == 1;
        const float* samples = alignedSamples(payload + 16, samplesSize, alignedCopy);
        auto* record = beginRecordAs<WsSinkRecord>(*sinkRing);
        if (record != nullptr) {
            record->timeRealStart = traceNowMs();
            record->numFramesRecv = static_cast<std::uint64_t>(static_cast<std::int64_t>(frames));
        }
        const std::uint64_t put = playbackHandler(frames, channels, sampleRate, samples, interleaved);
        if (record != nullptr) {
            record->numFramesPut = put;
            record->timeRealEnd = traceNowMs();
            commitRecord(*sinkRing);
        }
        return;
    }
    case 1: {
        if (!holds(true, 20))
            return;
        const bool countsValid = sampleBytes(readAt<std::int32_t>(payload, 4), readAt<std::int32_t>(payload, 8), samplesSize);
        if (!holds(countsValid, 20 + samplesSize))
            return;
        // No plugin chain client is built into this engine: the request finds no "Plugin"
        // service and is dropped like any request to a missing service.
        return;
    }
    case 3: {
        if (!holds(true, 4))
            return;
        auto* events = findServiceAs<EventManager>("Event");
        if (events == nullptr)
            return;
        switch (readAt<std::uint32_t>(payload, 0)) {
        case 0: events->dispatch(std::make_shared<RequestExitEvent>()); break;
        case 1: events->dispatch(std::make_shared<RequestShowGuiEvent>()); break;
        case 2: events->dispatch(std::make_shared<RequestHideGuiEvent>()); break;
        default: break;
        }
        return;
    }
    case 5: {
        // The plugin status is answered by the plugin chain client, which this engine lacks.
        if (auto* audio = findServiceAs<AudioService>("Audio"))
            audio->notifyStatus();
        return;
    }
    case 8: {
        if (!holds(true, 4))
            return;
        const auto command = readAt<std::uint32_t>(payload, 0);
        switch (command) {
        case 0:
            if (!holds(true, 12))
                return;
            if (auto* audio = findServiceAs<AudioService>("Audio"))
                audio->onPlaybackPlay(readAt<float>(payload, 4), readAt<float>(payload, 8));
            return;
        case 1:
        case 2: {
            if (!holds(true, 8))
                return;
            auto* audio = findServiceAs<AudioService>("Audio");
            if (audio == nullptr)
                return;
            if (command == 1)
                audio->onPlaybackSeek(readAt<float>(payload, 4));
            else
                audio->onPlaybackStop(readAt<float>(payload, 4));
            return;
        }
        case 3: {
            if (!holds(true, 28))
                return;
            const auto frames = readAt<std::uint32_t>(payload, 12);
            const auto channels = readAt<std::uint32_t>(payload, 16);
            // An upload without channels reaches the audio service, which ignores it.
            const bool countsValid = sampleBytes(frames, channels, samplesSize, 0);
            if (!holds(countsValid, 28 + samplesSize))
                return;
            if (auto* audio = findServiceAs<AudioService>("Audio"))
                audio->onPlaybackUpdateBuffer(static_cast<std::int32_t>(frames), static_cast<std::int32_t>(channels),
                                              readAt<float>(payload, 20), alignedSamples(payload + 28, samplesSize, alignedCopy),
                                              readAt<std::int32_t>(payload, 24) == 1);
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
