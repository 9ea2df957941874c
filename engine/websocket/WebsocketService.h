#pragma once

#include "websocket/CaptureRing.h"
#include "websocket/MessageFormats.h"
#include "websocket/MessagePiece.h"
#include "websocket/WebsocketServer.h"

#include "core/ClientOut.h"
#include "core/Log.h"
#include "core/LoopTaskQueue.h"
#include "core/UvHandle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace brisant {

struct TraceRing;

// The engine's one WebSocket server on the loopback interface: accepts a single front-end
// client, streams the captured input to it every 20 ms and routes the client's messages to the
// other services. It is the one place that frames what the front-end receives (ClientOut).
// Everything except defer, pushCapture and setPlaybackStatus runs on the libuv default loop's
// thread.
class WebsocketService : public ClientOut, private ConnectionHandler {
public:
    explicit WebsocketService(bool suicideEnabled, const ServerSettings& settings = ServerSettings{});
    ~WebsocketService() override;  // shutdown()
    WebsocketService(const WebsocketService&) = delete;
    WebsocketService& operator=(const WebsocketService&) = delete;

    // Loop thread, at shutdown: empties playbackHandler, frees the server without closing its
    // connections first, and stops the timers and the deferral queue. The object stays usable
    // for services destroyed after it: defer then returns false and nothing is sent.
    void shutdown();

    // Any thread: runs the task on the loop thread at the next loop iteration. False when the
    // loop does not exist (the task is not run).
    bool defer(std::function<void()> task);

    // Loop thread only.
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

    // Audio callback thread: hands a captured block (channel 0 of an interleaved block) to the
    // capture ring; returns the frames taken.
    int pushCapture(const float* samples, unsigned long channels, unsigned long frames);
    // Any thread: the playback status carried by the trailer of every capture message. Returns 0.
    int setPlaybackStatus(bool playing, double positionSeconds, float level0, float level1);

    // The port the server listens on, -1 while not listening.
    int port() const { return listenPort; }

    // Loop thread: routes one complete client message (the receive handler of the connection).
    void dispatchMessage(const std::uint8_t* data, std::size_t size);

    // Receives live playback chunks of the client (message type 0); returns the frames accepted.
    std::function<std::uint64_t(int frames, int channels, double sampleRate, const float* samples, bool interleaved)>
        playbackHandler;
    // Loop thread: whether the audio stream was lost (its device or server went away). Until it
    // is back the capture tick sends nothing rather than messages without frames, so that a
    // client waiting for audio hears that none comes.
    std::function<bool()> captureLost;

private:
    void onOpen(WebsocketConnection& connection) override;
    void onMessage(WebsocketConnection& connection, const std::uint8_t* data, std::size_t size) override;
    void onClose(WebsocketConnection& connection, int code, std::string_view reason) override;

    void onListen(int port);
    void startSuicideCountdown();
    void captureTick();
    // One message: the header of type with json as its payload.
    SendStatus sendJsonMessage(EngineMessageType type, std::string_view json);

    static void onSuicideTimer(uv_timer_t* timer);
    static void onCaptureTimer(uv_timer_t* timer);

    CaptureRing captureRing;
    std::vector<float> sendBuffer;
    // A processed block's payload: its layout, then the samples interleaved straight from the
    // plugin's planes. Kept between blocks so that a steady block size allocates nothing.
    std::vector<float> processedBlock;
    WebsocketConnection* client = nullptr;
    std::unique_ptr<WebsocketServer> app;
    std::unique_ptr<LoopTaskQueue> loop;  // defer; null when its wake-up could not be created
    int listenPort = -1;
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
    bool unframedReported = false;
    bool shortHeaderReported = false;
    bool shortPayloadReported = false;
    bool headerOverlapReported = false;
    LogThrottle backpressureLog;
    LogThrottle droppedLog;
    LogThrottle unknownTypeLog;
    LogThrottle unknownCommandLog;
};

}  // namespace brisant
