// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "websocket/CaptureRing.h"
#include "websocket/MessageDispatcher.h"
#include "websocket/MessageFormats.h"
#include "websocket/MessagePiece.h"
#include "websocket/WebsocketServer.h"

#include "core/ClientOut.h"
#include "core/Log.h"
#include "core/UvHandle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace brisant {

class AudioControl;
class EventManager;
class PluginControl;
struct TraceRing;

// The engine's one WebSocket server on the loopback interface: accepts a single front-end
// client, streams the captured input to it every 20 ms and routes the client's messages to the
// audio service, the plugin chain and the event bus. It is the one place that frames what the
// front-end receives (ClientOut).
//
// It is built before the services that send through it and serves once they exist: serve()
// hands it the services the client's messages go to, and only then does it listen, so no
// message arrives before its route is there.
//
// Threads: everything runs on the thread of the loop it is given, except pushCapture (the audio
// callback's) and setPlaybackStatus (any thread).
class WebsocketService : public ClientOut, private ConnectionHandler {
public:
    WebsocketService(uv_loop_t& loop, EventManager& events, bool suicideEnabled,
                     const ServerSettings& settings = ServerSettings{});
    ~WebsocketService() override;  // shutdown()
    WebsocketService(const WebsocketService&) = delete;
    WebsocketService& operator=(const WebsocketService&) = delete;

    // Starts serving: the self-termination countdown (when enabled), the listening socket and
    // the capture stream. The client's messages go to audio and plugins, which must outlive the
    // service's shutdown().
    void serve(AudioControl& audio, PluginControl& plugins);

    // Loop thread, at shutdown: forgets the routes, frees the server without closing its
    // connections first, and stops the timers. The object stays usable for services destroyed
    // after it: nothing is sent.
    void shutdown();

    // Loop thread only. Before serve() and after shutdown() nothing is sent, and no client was
    // there to miss: that is not reported.
    SendStatus send(const void* data, std::size_t size);
    SendStatus sendFragments(std::span<const MessagePiece> pieces);
    SendStatus sendFragments(std::initializer_list<MessagePiece> pieces)
    {
        return sendFragments(std::span<const MessagePiece>(pieces.begin(), pieces.size()));
    }

    // ClientOut, loop thread.
    void sendAudioStatus(std::string_view json) override;
    void sendDeviceChange(std::string_view json) override;
    void sendPluginStatus(std::string_view json) override;
    void sendProcessedBlock(std::int32_t slot, std::span<const float* const> channels, std::size_t frames) override;
    AnswerRoom holdAnswerRoom(std::size_t frames, std::size_t channels) override;
    void sendBlockAnswer(std::int32_t slot, std::span<const float* const> channels, std::size_t frames,
                         const AnswerRoom& room) override;

    // Room set aside for each answer owed: at least this, so that the answers a client may be owed
    // while it reads nothing stay few.
    static constexpr std::size_t minAnswerRoom = 1024;

    // Audio callback thread: hands a captured block (channel 0 of an interleaved block) to the
    // capture ring; returns the frames taken.
    int pushCapture(const float* samples, unsigned long channels, unsigned long frames);
    // Any thread: the playback status carried by the trailer of every capture message. Returns 0.
    int setPlaybackStatus(bool playing, double positionSeconds, float level0, float level1);

    // The port the server listens on, -1 while not listening.
    int port() const { return listenPort; }

    // Loop thread: routes one complete client message (the receive handler of the connection).
    // Ignored before serve() and after shutdown().
    void dispatchMessage(const std::uint8_t* data, std::size_t size);

private:
    void onOpen(WebsocketConnection& connection) override;
    void onMessage(WebsocketConnection& connection, const std::uint8_t* data, std::size_t size) override;
    void onClose(WebsocketConnection& connection, int code, std::string_view reason) override;
    void onWritten(WebsocketConnection& connection) override;

    void onListen(int port);
    void startSuicideCountdown();
    void captureTick();
    // Takes the client's messages again once what it has not read and the room held fit the cap.
    void resumeReadingWhenRoom();
    // One message: the header of type with json as its payload.
    SendStatus sendJsonMessage(EngineMessageType type, std::string_view json);

    static void onSuicideTimer(uv_timer_t* timer);
    static void onCaptureTimer(uv_timer_t* timer);

    uv_loop_t& uvLoop;
    EventManager& events;
    // Set by serve(), cleared by shutdown(). While the audio stream is lost (its device or server
    // went away) the capture tick sends nothing rather than messages without frames, so that a
    // client waiting for audio hears that none comes.
    AudioControl* audio = nullptr;
    std::unique_ptr<MessageDispatcher> dispatcher;
    CaptureRing captureRing;
    std::vector<float> sendBuffer;
    // A processed block's payload: its layout, then the samples interleaved straight from the
    // plugin's planes. Kept between blocks so that a steady block size allocates nothing.
    std::vector<float> processedBlock;
    WebsocketConnection* client = nullptr;
    // Each accepted client is numbered (from 1). The room held for the answers owed to it counts
    // against the send cap, with what it has not read yet, when a block asks for room; other
    // messages see only what is buffered, so a reading client keeps its capture stream while a
    // hung host owes it answers, and a promised answer goes whatever was sent meanwhile.
    std::uint64_t clientSerial = 0;
    std::size_t roomHeld = 0;
    std::unique_ptr<WebsocketServer> app;
    const ServerSettings settings;
    int listenPort = -1;
    bool serving = false;
    std::atomic<bool> playbackActive{false};
    std::atomic<float> playbackPosition{0.0f};
    std::atomic<float> outputLevel0{-60.0f};
    std::atomic<float> outputLevel1{-60.0f};
    UvHandle<uv_timer_t> suicideTimer;
    UvHandle<uv_timer_t> captureTimer;
    std::uint64_t nextCaptureTickMs = 0;  // loop time of the next capture tick
    const bool suicideEnabled;

    TraceRing* srcRing = nullptr;
    TraceRing* sinkRing = nullptr;
    bool sendNoClientReported = false;
    bool fragmentsNoClientReported = false;
    LogThrottle backpressureLog;
    LogThrottle droppedLog;
    LogThrottle emptiedAnswerLog;
};

}  // namespace brisant
