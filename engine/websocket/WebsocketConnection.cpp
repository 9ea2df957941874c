// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/WebsocketConnection.h"

#include "websocket/UpgradeRequest.h"

#include "core/Log.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brisant {

namespace {

// Carries one TCP connection from its HTTP upgrade to teardown. Bytes from libuv go to the request
// parser while handshaking and to the frame loop afterwards, which hands some payloads straight to
// the handler and feeds the rest to wslay, whose callbacks re-enter this class. One single-shot
// timer serves in turn as handshake, idle and linger limit, so arming it for one purpose replaces
// the previous one. Teardown goes through closeHandles, and the object is deleted only when both
// of its handles have closed.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// A control frame carries at most 125 payload bytes, and the status code takes two of them.
constexpr std::size_t kMaxCloseReason = 123;

}  // namespace

WebsocketConnection* WebsocketConnection::accept(uv_stream_t* listener, const ServerSettings& settings, ConnectionHandler& handler,
                                 std::function<void(WebsocketConnection*)> released)
{
    auto* connection = new WebsocketConnection(settings, handler, std::move(released));
    uv_loop_t* loop = listener->loop;
    // Neither fails: a TCP handle without an address family opens no socket yet.
    connection->tcp.init(uv_tcp_init, loop);
    connection->timer.init(uv_timer_init, loop);
    // The libuv callbacks find their connection through data, so it is set before anything can
    // fire, including the close on the failure path below.
    connection->tcp->data = connection;
    connection->timer->data = connection;

    if (const int rc = uv_accept(listener, connection->tcp.asStream()); rc != 0) {
        log::warn("Failed to accept a WebSocket connection: {}", uv_strerror(rc));
        // Dropped rather than deleted, because both handles are already registered with the loop.
        // released therefore runs before accept returns, with a pointer the caller has not seen
        // yet.
        connection->drop();
        return nullptr;
    }
    // Turns off Nagle's algorithm, so small frames are not held back until earlier data is
    // acknowledged.
    uv_tcp_nodelay(connection->tcp.get(), 1);
    connection->startReading();
    connection->armTimer(settings.handshakeTimeoutMs);
    return connection;
}

void WebsocketConnection::startReading()
{
    // Each read lands in the same buffer, so onRead must be done with the bytes before it returns.
    uv_read_start(
        tcp.asStream(),
        [](uv_handle_t* handle, std::size_t, uv_buf_t* buf) {
            auto* self = static_cast<WebsocketConnection*>(handle->data);
            *buf = uv_buf_init(self->readBuffer.get(), kReadBufferSize);
        },
        [](uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
            auto* self = static_cast<WebsocketConnection*>(stream->data);
            if (nread < 0) {
                // End of stream arrives here too. An open connection still owes its handler a
                // close event, which fail delivers.
                if (self->state == State::Open)
                    self->fail();
                else
                    self->closeHandles();
            } else if (nread > 0) {
                self->onRead(buf->base, static_cast<std::size_t>(nread));
            }
        });
}

void WebsocketConnection::pauseReading()
{
    // Ignored outside Open, since a closing connection still has to read the peer's close frame.
    // Frames already contained in the current read are delivered even after a pause.
    if (readPaused || handlesClosing || state != State::Open)
        return;
    readPaused = true;
    uv_read_stop(tcp.asStream());
}

void WebsocketConnection::resumeReading()
{
    if (!readPaused || handlesClosing)
        return;
    readPaused = false;
    // Restarts the idle clock, or the paused time since the last timer tick would count as
    // silence.
    lastReceiveMs = uv_now(tcp->loop);
    if (state == State::Open)
        startReading();
}

WebsocketConnection::WebsocketConnection(const ServerSettings& settings, ConnectionHandler& handler,
                                         std::function<void(WebsocketConnection*)> released)
    : settings(settings), handler(&handler), released(std::move(released)), readBuffer(new char[kReadBufferSize]),
      frames(settings.maxPayloadLength)
{
}

WebsocketConnection::~WebsocketConnection()
{
    if (wslay != nullptr)
        wslay_event_context_free(wslay);
}

void WebsocketConnection::onRead(const char* data, std::size_t size)
{
    // Closing takes the second branch as well, to reach the peer's close frame. A refused upgrade
    // does not get there with wslay still null, because finish stops the reading.
    if (state == State::Handshaking)
        readRequest(data, size);
    else
        readFrames(reinterpret_cast<const std::uint8_t*>(data), size);
}

void WebsocketConnection::readRequest(const char* data, std::size_t size)
{
    // The blank line may be split between reads, so the search backs up three bytes. With 100
    // bytes stored that end in CR LF CR, it starts at 97 and finds the terminator once the last LF
    // arrives.
    const std::size_t searchFrom = request.size() < 3 ? 0 : request.size() - 3;
    request.append(data, size);
    const auto end = request.find("\r\n\r\n", searchFrom);
    // The limit covers the head alone: frame bytes that follow a short head in the same read do
    // not count. Without a terminator, up to 16384 bytes just wait for more.
    if (end == std::string::npos || end + 4 > UpgradeRequest::kMaxRequestBytes) {
        if (request.size() > UpgradeRequest::kMaxRequestBytes) {
            const std::string response = UpgradeRequest::tooLargeResponse();
            const uv_buf_t buffer = uv_buf_init(const_cast<char*>(response.data()), response.size());
            // The local response may go out of scope afterwards, because write copies whatever the
            // socket does not take.
            write(&buffer, 1);
            finish();
        }
        return;
    }

    const UpgradeRequest upgrade(std::string_view(request).substr(0, end + 4));
    const uv_buf_t buffer = uv_buf_init(const_cast<char*>(upgrade.response().data()), upgrade.response().size());
    // Sent before onOpen, so nothing the handler sends from there can get ahead of the 101 reply.
    if (!write(&buffer, 1))
        return;
    if (!upgrade.accepted()) {
        // Every connection may send a bad request: one line a second for all of them.
        static LogThrottle rejectedLog;
        rejectedLog.at(spdlog::level::warn, "Rejected a WebSocket upgrade request: {}",
                       upgrade.response().substr(0, upgrade.response().find('\r')));
        finish();
        return;
    }

    wslay_event_callbacks callbacks{};
    callbacks.recv_callback = &WebsocketConnection::wslayRecv;
    callbacks.send_callback = &WebsocketConnection::wslaySend;
    callbacks.on_msg_recv_callback = &WebsocketConnection::wslayMessage;
    if (wslay_event_context_server_init(&wslay, &callbacks, this) != 0) {
        log::err("Failed to create the WebSocket protocol state of a connection");
        closeHandles();
        return;
    }
    wslay_event_config_set_max_recv_msg_length(wslay, settings.maxPayloadLength);

    // Bytes behind the head are already frames: with 300 bytes received and end at 246, the head
    // is 250 bytes and 50 remain. They are copied out before request is released.
    const std::string rest = request.substr(end + 4);
    request.clear();
    request.shrink_to_fit();
    // Must precede onOpen, as send and end do nothing unless the state is Open. The handler may
    // close the connection in there, hence the check before the leftover bytes are read.
    state = State::Open;
    lastReceiveMs = uv_now(tcp->loop);
    armTimer(settings.idleTimeoutMs / 2);
    handler->onOpen(*this);
    if (!rest.empty() && !handlesClosing)
        readFrames(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
}

void WebsocketConnection::readFrames(const std::uint8_t* data, std::size_t size)
{
    lastReceiveMs = uv_now(tcp->loop);
    pingSent = false;
    while (size > 0 && !handlesClosing) {
        // The loop relies on next to advance data and size. wslay's read flag is fetched anew for
        // each piece, since a close frame earlier in the same read may have cleared it.
        const auto piece = frames.next(data, size, wslay_event_get_read_enabled(wslay) != 0);
        if (piece.kind == ClientFrameReader::Piece::Kind::Message) {
            if (state == State::Open && handler != nullptr)
                handler->onMessage(*this, piece.data, piece.size);
        } else if (piece.kind == ClientFrameReader::Piece::Kind::ForWslay) {
            // Lent to wslayRecv for this one call and cleared afterwards, so no pointer into the
            // read buffer outlives the read.
            input = piece.data;
            inputSize = piece.size;
            const int result = wslay_event_recv(wslay);
            input = nullptr;
            inputSize = 0;
            afterProtocolStep(result);
        }
    }
}

// wslay may have queued control frames (pong, close reply, or its own close after a protocol
// error or an oversized message): flush them and follow the closing handshake.
void WebsocketConnection::afterProtocolStep(int result)
{
    if (handlesClosing)
        return;
    // A send error replaces result and leads to fail below. The write itself may also have closed
    // the handles, which is why they are checked again.
    if (result == 0 && wslay_event_want_write(wslay))
        result = wslay_event_send(wslay);
    if (handlesClosing)
        return;

    const bool closeSent = wslay_event_get_close_sent(wslay);
    // Once it has sent its close, wslay stops reading at the peer's close frame without
    // flagging it as received.
    const bool closeReceived = wslay_event_get_close_received(wslay) || (closeSent && !wslay_event_want_read(wslay));
    // Covers a close that wslay started itself. If the peer closed first, wslayMessage has already
    // reported the peer's code and this is skipped.
    if (closeSent && !closeReported)
        reportClose(wslay_event_get_status_code_sent(wslay), {});
    if (closeSent || closeReceived) {
        // Done once on leaving Open, so further frames from the peer cannot extend the linger
        // time.
        if (state == State::Open) {
            state = State::Closing;
            armTimer(settings.closeLingerMs);
        }
        if (closeSent && closeReceived)
            finish();
        return;
    }
    if (result != 0)
        fail();
}

void WebsocketConnection::end(int code, std::string_view reason)
{
    if (state != State::Open || handlesClosing)
        return;
    const std::string_view cut = reason.substr(0, kMaxCloseReason);
    wslay_event_queue_close(wslay, static_cast<std::uint16_t>(code), reinterpret_cast<const std::uint8_t*>(cut.data()),
                            cut.size());
    // Reported before the flush so that the handler gets this code and reason; afterProtocolStep
    // would report an empty reason, or 1006 if the write failed.
    reportClose(code, cut);
    afterProtocolStep(0);
}

void WebsocketConnection::drop()
{
    // Cleared first, so neither the teardown nor write callbacks still pending can reach the
    // handler. released is still called.
    handler = nullptr;
    closeHandles();
}

std::size_t WebsocketConnection::bufferedAmount() const
{
    return uv_stream_get_write_queue_size(tcp.asStream());
}

void WebsocketConnection::onTimer()
{
    if (state == State::Handshaking || state == State::Closing) {
        closeHandles();
        return;
    }
    // A peer whose data the engine does not take is not idle.
    if (readPaused)
        lastReceiveMs = uv_now(tcp->loop);
    const std::uint64_t idleFor = uv_now(tcp->loop) - lastReceiveMs;
    if (idleFor >= settings.idleTimeoutMs) {
        fail();
        return;
    }
    const std::uint64_t pingAfter = settings.idleTimeoutMs / 2;
    if (idleFor >= pingAfter && !pingSent) {
        wslay_event_msg ping{WSLAY_PING, nullptr, 0};
        wslay_event_queue_msg(wslay, &ping);
        pingSent = true;
        afterProtocolStep(0);
        if (handlesClosing)
            return;
    }
    // With the default 120000 ms, silence brings a ping at 60000 and the end at 120000. If data
    // came at 50000, the tick at 60000 sees 10000 ms of silence and waits another 50000.
    armTimer(idleFor >= pingAfter ? settings.idleTimeoutMs - idleFor : pingAfter - idleFor);
}

void WebsocketConnection::armTimer(std::uint64_t delayMs)
{
    uv_timer_start(timer.get(), [](uv_timer_t* handle) { static_cast<WebsocketConnection*>(handle->data)->onTimer(); },
                   delayMs, 0);
}

void WebsocketConnection::reportClose(int code, std::string_view reason)
{
    if (closeReported)
        return;
    // Set before the call, so a handler that ends the connection from within onClose gets no
    // second event.
    closeReported = true;
    if (handler != nullptr)
        handler->onClose(*this, code, reason);
}

// Closes the TCP connection once everything queued has been written (or the linger time ran out).
void WebsocketConnection::finish()
{
    if (handlesClosing)
        return;
    state = State::Closing;
    uv_read_stop(tcp.asStream());
    armTimer(settings.closeLingerMs);
    auto* request = new uv_shutdown_t;
    // libuv runs the shutdown after the queued writes. UV_ECANCELED means the handle is already
    // being closed, so nothing is left to do.
    const int rc = uv_shutdown(request, tcp.asStream(), [](uv_shutdown_t* done, int status) {
        auto* self = static_cast<WebsocketConnection*>(done->handle->data);
        delete done;
        if (status != UV_ECANCELED)
            self->closeHandles();
    });
    if (rc != 0) {
        delete request;
        closeHandles();
    }
}

// An abnormal end: the peer went away, timed out or could not be written to.
void WebsocketConnection::fail()
{
    // 1006 is reserved for abnormal closure: it is reported locally and not sent in a close frame.
    if (state == State::Open)
        reportClose(1006, {});
    closeHandles();
}

void WebsocketConnection::closeHandles()
{
    if (handlesClosing)
        return;
    // Set before released runs, so a nested call returns at once. Deletion waits for libuv's close
    // callbacks, which lets callers up the stack still test this flag.
    handlesClosing = true;
    state = State::Closing;
    if (released) {
        released(this);
        released = nullptr;
    }
    tcp.close(&WebsocketConnection::onHandleClosed);
    timer.close(&WebsocketConnection::onHandleClosed);
}

// Callbacks of writes still pending on the socket run before its close callback and still find
// the connection: it goes with the last of its handles.
void WebsocketConnection::onHandleClosed(void* data)
{
    auto* self = static_cast<WebsocketConnection*>(data);
    if (!self->tcp && !self->timer)
        delete self;
}

ssize_t WebsocketConnection::wslayRecv(wslay_event_context_ptr ctx, std::uint8_t* buf, std::size_t len, int, void* user)
{
    auto* self = static_cast<WebsocketConnection*>(user);
    // Tells wslay that the input is used up for now; it keeps a partly received frame for the next
    // call.
    if (self->inputSize == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    const std::size_t n = std::min(len, self->inputSize);
    std::memcpy(buf, self->input, n);
    self->input += n;
    self->inputSize -= n;
    return static_cast<ssize_t>(n);
}

void WebsocketConnection::wslayMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user)
{
    auto* self = static_cast<WebsocketConnection*>(user);
    if (arg->opcode == WSLAY_CONNECTION_CLOSE) {
        // An empty close body has no status, which is reported as 1005. Otherwise the first two
        // bytes are the code: a 6-byte body leaves a 4-byte reason.
        const int code = arg->status_code == 0 ? int{WSLAY_CODE_NO_STATUS_RCVD} : int{arg->status_code};
        const std::string_view reason = arg->msg_length > 2
                                            ? std::string_view(reinterpret_cast<const char*>(arg->msg) + 2, arg->msg_length - 2)
                                            : std::string_view{};
        self->reportClose(code, reason);
        return;
    }
    // wslay passes pings and pongs here too; they are not messages for the handler.
    if ((arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME) && self->state == State::Open &&
        !self->handlesClosing && self->handler != nullptr)
        self->handler->onMessage(*self, arg->msg, arg->msg_length);
}

}  // namespace brisant
