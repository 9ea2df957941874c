// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/UvHandle.h"
#include "websocket/ClientFrameReader.h"
#include "websocket/MessagePiece.h"

#include <uv.h>
#include <wslay/wslay.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brisant {

// Per-route behaviour of the server.
struct ServerSettings {
    std::size_t maxPayloadLength = 104857600;  // longer client messages close the connection (1009)
    std::size_t maxBackpressure = 104857600;   // frames are dropped while more than this is buffered
    // Reading from a client pauses while what it has not read and the room held for the answers
    // owed to it pass maxBackpressure by more than this (0-frame answers are always sent, so only
    // this bounds them).
    std::size_t maxAnswerOverflow = 1 << 20;
    std::uint64_t idleTimeoutMs = 120000;      // silent clients are pinged after half of it, closed after all of it
    std::uint64_t handshakeTimeoutMs = 10000;  // a socket that never completes its upgrade request
    std::uint64_t closeLingerMs = 2000;        // how long a closing socket waits for the peer's close and the flush
};

class WebsocketConnection;

// Receives the events of upgraded connections, on the loop thread.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;
    virtual void onOpen(WebsocketConnection& connection) = 0;
    virtual void onMessage(WebsocketConnection& connection, const std::uint8_t* data, std::size_t size) = 0;
    // Called once per upgraded connection, when it closes for any reason; the connection sends
    // and delivers nothing afterwards.
    virtual void onClose(WebsocketConnection& connection, int code, std::string_view reason) = 0;
    // While reading is paused: the socket took some of what was buffered.
    virtual void onWritten(WebsocketConnection&) {}
};

// One accepted TCP connection: the HTTP upgrade, then WebSocket framing through wslay, except for
// the client's single-frame binary messages, which ClientFrameReader unmasks itself. Outgoing
// data frames are written here directly so that each piece is exactly one frame and a whole
// message leaves in one write; wslay's own control frames (pong, close) share the same path.
// The object frees itself once its libuv handles are closed. Threads: the loop thread only.
class WebsocketConnection {
public:
    // Accepts the pending connection of listener; null when that failed. released is called once,
    // when the connection starts to close its handles.
    static WebsocketConnection* accept(uv_stream_t* listener, const ServerSettings& settings, ConnectionHandler& handler,
                       std::function<void(WebsocketConnection*)> released);

    // Sends one binary message: a single final frame for one piece, else a first binary frame,
    // continuation frames and a final continuation frame. The message is sent whole, or dropped
    // when more than maxBackpressure bytes are buffered.
    SendStatus send(std::span<const MessagePiece> pieces);
    // The same for a message the caller has promised: never dropped for the buffered amount.
    SendStatus sendPromised(std::span<const MessagePiece> pieces);
    // Stops taking the peer's data until resumeReading (the peer's writes then wait in the
    // kernel); the idle timeout does not count that time.
    void pauseReading();
    void resumeReading();
    bool readingPaused() const { return readPaused; }
    // Starts the closing handshake with this code and reason (cut to 123 bytes); onClose runs now.
    void end(int code, std::string_view reason);
    // Closes the socket without a closing handshake and without calling the handler.
    void drop();
    // Bytes handed to send that the kernel has not taken yet.
    std::size_t bufferedAmount() const;

private:
    enum class State { Handshaking, Open, Closing };

    WebsocketConnection(const ServerSettings& settings, ConnectionHandler& handler,
                        std::function<void(WebsocketConnection*)> released);
    ~WebsocketConnection();

    void onRead(const char* data, std::size_t size);
    void readRequest(const char* data, std::size_t size);
    void readFrames(const std::uint8_t* data, std::size_t size);
    void afterProtocolStep(int result);
    void onTimer();
    void armTimer(std::uint64_t delayMs);
    bool write(const uv_buf_t* buffers, unsigned count);
    SendStatus sendFrames(std::span<const MessagePiece> pieces);
    void startReading();
    void reportClose(int code, std::string_view reason);
    void finish();
    void fail();
    void closeHandles();
    static void onHandleClosed(void* data);

    static ssize_t wslayRecv(wslay_event_context_ptr, std::uint8_t* buf, std::size_t len, int, void* user);
    static ssize_t wslaySend(wslay_event_context_ptr, const std::uint8_t* data, std::size_t len, int, void* user);
    static void wslayMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user);

    const ServerSettings settings;
    ConnectionHandler* handler;
    std::function<void(WebsocketConnection*)> released;
    State state = State::Handshaking;
    UvHandle<uv_tcp_t> tcp;
    UvHandle<uv_timer_t> timer;
    bool handlesClosing = false;
    bool closeReported = false;
    bool pingSent = false;
    bool readPaused = false;
    std::uint64_t lastReceiveMs = 0;
    std::string request;
    wslay_event_context_ptr wslay = nullptr;
    const std::uint8_t* input = nullptr;
    std::size_t inputSize = 0;
    std::unique_ptr<char[]> readBuffer;
    ClientFrameReader frames;
};

}  // namespace brisant
