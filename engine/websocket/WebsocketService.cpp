// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/WebsocketService.h"

#include "websocket/MessageFormats.h"

#include "audio/AudioControl.h"
#include "core/Log.h"
#include "core/TraceRing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brisant {

namespace {

// Serves a single client at a time on a loopback port, sending it captured audio and playback
// status on a timer and passing its messages to the dispatcher. Audio arrives through a ring and
// status through atomics; captureTick gathers both into one message. If enabled, a countdown
// aborts the process unless a client connects in time, and it starts again whenever that client
// leaves. serve must run before messages can be dispatched, and shutdown undoes it.
constexpr std::uint64_t kCaptureCapacity = 44100;
constexpr float kCaptureRate = 44100.0f;
constexpr std::uint64_t kSuicideDelayMs = 60000;
constexpr std::uint64_t kCaptureFirstTickMs = 50;
constexpr std::uint64_t kCaptureIntervalMs = 20;
constexpr std::string_view kExtraConnectionReason = "Only 1 connection is supported.";
constexpr int kExtraConnectionCode = 503;


void printLine(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace

WebsocketService::WebsocketService(uv_loop_t& loop, EventManager& events, bool suicideEnabled, const ServerSettings& settings)
    : uvLoop(loop), events(events), captureRing(kCaptureCapacity), sendBuffer(kCaptureCapacity, 0.0f),
      settings(settings), suicideEnabled(suicideEnabled)
{
    srcRing = &openTraceRing(kWsSrcRingFile, sizeof(WsSrcRecord));
    sinkRing = &openTraceRing(kWsSinkRingFile, sizeof(WsSinkRecord));

    suicideTimer.init(uv_timer_init, &uvLoop);
    suicideTimer->data = this;
    captureTimer.init(uv_timer_init, &uvLoop);
    captureTimer->data = this;
}

void WebsocketService::serve(AudioControl& audioControl, PluginControl& plugins)
{
    audio = &audioControl;
    serving = true;
    // Created before the server listens, so it exists when the first message comes in.
    dispatcher = std::make_unique<MessageDispatcher>(audioControl, plugins, events, *sinkRing);

    if (suicideEnabled)
        startSuicideCountdown();

    app = std::make_unique<WebsocketServer>(&uvLoop, settings, static_cast<ConnectionHandler&>(*this));
    // Port 0 lets the system choose a free port, which onListen then announces on stdout.
    if (const int port = app->listen("127.0.0.1", 0); port >= 0)
        onListen(port);

    nextCaptureTickMs = uv_now(&uvLoop) + kCaptureFirstTickMs;
    uv_timer_start(captureTimer.get(), &WebsocketService::onCaptureTimer, kCaptureFirstTickMs, 0);
}

WebsocketService::~WebsocketService()
{
    shutdown();
}

void WebsocketService::shutdown()
{
    // Timers go first, so no tick can run into what is torn down next. Resetting app drops the
    // connections without events, so onClose does not restart the countdown.
    captureTimer.reset();
    suicideTimer.reset();
    client = nullptr;
    app.reset();
    dispatcher.reset();
    audio = nullptr;
    serving = false;
}

void WebsocketService::onListen(int port)
{
    listenPort = port;
    log::info("Listening on port {}", port);
    std::printf("{ \"port\": %d }\n", port);
    // Stdout is usually fully buffered when it is a pipe, so without the flush a reading process
    // could wait for the port indefinitely.
    std::fflush(stdout);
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
        // end calls onClose before it returns. As this connection is not client, that only logs,
        // and the current client and the countdown are left alone.
        connection.end(kExtraConnectionCode, kExtraConnectionReason);
        log::warn("Extra connection rejected");
        return;
    }
    client = &connection;
    ++clientSerial;
    roomHeld = 0;
    log::info("Connection open");
    // The countdown only runs while there is no client.
    uv_timer_stop(suicideTimer.get());
}

void WebsocketService::onClose(WebsocketConnection& connection, int code, std::string_view reason)
{
    if (&connection == client) {
        client = nullptr;
        roomHeld = 0;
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
    // Four independent relaxed stores: a tick that runs in between may send a new position with an
    // old level.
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
    // A tick due at 1000 that runs at 1003 sets the next to 1020 and waits 17 ms. One that runs at
    // 1035 still keeps 1020 and fires again at once; one that runs at 1050 gives up the grid and
    // continues at 1070.
    if (self->nextCaptureTickMs + kCaptureIntervalMs <= now)
        self->nextCaptureTickMs = now + kCaptureIntervalMs;
    uv_timer_start(timer, &WebsocketService::onCaptureTimer, self->nextCaptureTickMs > now ? self->nextCaptureTickMs - now : 0, 0);
}

void WebsocketService::captureTick()
{
    // Nothing is sent once the stream is lost, but frames still in the ring go out first.
    if (audio != nullptr && captureRing.framesReady() == 0 && audio->streamLost())
        return;
    auto* record = beginRecordAs<WsSrcRecord>(*srcRing);
    if (record != nullptr)
        record->timeRealStart = traceNowMs();

    std::fill(sendBuffer.begin(), sendBuffer.end(), 0.0f);
    // Takes whatever has gathered, up to the buffer's size. An empty ring does not stop the
    // message: it goes out with a frame count of 0 and still carries the playback status.
    const std::uint64_t n = captureRing.pop(sendBuffer.data(), sendBuffer.size());
    const std::uint32_t frames = static_cast<std::uint32_t>(n);

    // The announced size covers the format and the samples but not the trailer. For 882 frames
    // that is sizeof(CaptureFormat) plus 3528 bytes.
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

    // Without a record the tick runs the same, only untraced. The end time is taken after the
    // send, so the span covers both the pop and the write.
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
    // The connection need not be compared with client: a rejected one has left the open state
    // within end, before it could deliver a message.
    dispatchMessage(data, size);
}

void WebsocketService::dispatchMessage(const std::uint8_t* data, std::size_t size)
{
    // Empty before serve and after shutdown; messages are then ignored.
    if (dispatcher)
        dispatcher->dispatch(data, size);
}

}  // namespace brisant
