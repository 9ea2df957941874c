// SPDX-License-Identifier: GPL-3.0-or-later
// The connection's outgoing side: data messages framed here, one frame per piece, and every
// write (wslay's control frames too) handed to the socket at once, with what it cannot take yet
// queued behind.
#include "websocket/WebsocketConnection.h"

#include <algorithm>
#include <vector>

namespace brisant {

namespace {

// Turns the pieces of a message into unmasked frames and gets them to the socket. Data messages
// and wslay's control frames meet in write, which tries the socket directly and copies only the
// remainder, so callers' buffers need to live no longer than the call. A write error tears the
// connection down from inside write, so a false result means the handles are already closing.
constexpr std::uint8_t kOpcodeContinuation = 0x0;
constexpr std::uint8_t kOpcodeBinary = 0x2;

// Server frames are never masked: at most 10 header bytes.
struct FrameHead {
    std::uint8_t bytes[10];
    std::size_t size;
};

FrameHead frameHead(bool fin, std::uint8_t opcode, std::uint64_t length)
{
    FrameHead head{};
    // The top bit marks the last frame, the low bits hold the opcode. One piece gives 0x82; three
    // pieces give 0x02, 0x00 and 0x80.
    head.bytes[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | opcode);
    // Lengths below 126 fit the second byte; 126 and 127 announce a 2-byte or 8-byte length, high
    // byte first. A length of 300 becomes 126, 0x01, 0x2C.
    if (length < 126) {
        head.bytes[1] = static_cast<std::uint8_t>(length);
        head.size = 2;
    } else if (length <= 0xFFFF) {
        head.bytes[1] = 126;
        head.bytes[2] = static_cast<std::uint8_t>(length >> 8);
        head.bytes[3] = static_cast<std::uint8_t>(length);
        head.size = 4;
    } else {
        head.bytes[1] = 127;
        for (int i = 0; i < 8; ++i)
            head.bytes[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
        head.size = 10;
    }
    return head;
}

// The bytes uv_try_write could not take, owned until libuv has written them.
struct PendingWrite {
    uv_write_t request;
    std::vector<char> bytes;
};

}  // namespace

SendStatus WebsocketConnection::send(std::span<const MessagePiece> pieces)
{
    // Looks at what is buffered before this message, so a single message may carry the amount past
    // the limit.
    if (bufferedAmount() > settings.maxBackpressure)
        return kSendDropped;
    return sendFrames(pieces);
}

SendStatus WebsocketConnection::sendPromised(std::span<const MessagePiece> pieces)
{
    return sendFrames(pieces);
}

SendStatus WebsocketConnection::sendFrames(std::span<const MessagePiece> pieces)
{
    if (state != State::Open || handlesClosing || pieces.empty())
        return kSendDropped;

    std::vector<FrameHead> heads;
    std::vector<uv_buf_t> buffers;
    // Required, not just faster: buffers keeps pointers into heads, and a reallocation would leave
    // them dangling.
    heads.reserve(pieces.size());
    buffers.reserve(pieces.size() * 2);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        heads.push_back(frameHead(last, i == 0 ? kOpcodeBinary : kOpcodeContinuation, pieces[i].size));
        buffers.push_back(uv_buf_init(reinterpret_cast<char*>(heads.back().bytes), heads.back().size));
        // An empty piece still goes out as a frame, with only its header.
        if (pieces[i].size > 0)
            buffers.push_back(uv_buf_init(static_cast<char*>(const_cast<void*>(pieces[i].data)), pieces[i].size));
    }
    if (!write(buffers.data(), static_cast<unsigned>(buffers.size())))
        return kSendDropped;
    // Backpressure means the message was accepted and part of the buffered data is still waiting;
    // only kSendDropped means it was not taken.
    return bufferedAmount() == 0 ? kSendSuccess : kSendBackpressure;
}

// Writes what the socket takes now and queues a copy of the rest behind it.
bool WebsocketConnection::write(const uv_buf_t* buffers, unsigned count)
{
    if (handlesClosing)
        return false;
    uv_stream_t* stream = tcp.asStream();
    // libuv also answers UV_EAGAIN while earlier writes are queued, so new bytes cannot overtake
    // them.
    int written = uv_try_write(stream, buffers, count);
    if (written == UV_EAGAIN)
        written = 0;
    if (written < 0) {
        fail();
        return false;
    }

    std::size_t skip = static_cast<std::size_t>(written);
    std::size_t remaining = 0;
    for (unsigned i = 0; i < count; ++i)
        remaining += buffers[i].len;
    remaining -= skip;
    if (remaining == 0)
        return true;

    auto* pending = new PendingWrite;
    pending->bytes.reserve(remaining);
    for (unsigned i = 0; i < count; ++i) {
        // Steps over what was already written. With buffers of 4 and 100 bytes and 10 written, the
        // first is skipped whole, 6 bytes of the second are skipped and 94 are copied.
        const std::size_t take = std::min<std::size_t>(skip, buffers[i].len);
        skip -= take;
        pending->bytes.insert(pending->bytes.end(), buffers[i].base + take, buffers[i].base + buffers[i].len);
    }
    const uv_buf_t rest = uv_buf_init(pending->bytes.data(), pending->bytes.size());
    pending->request.data = pending;
    const int rc = uv_write(&pending->request, stream, &rest, 1, [](uv_write_t* request, int status) {
        auto* done = static_cast<PendingWrite*>(request->data);
        // Read before the delete, because request is a member of the object being freed.
        auto* self = static_cast<WebsocketConnection*>(request->handle->data);
        delete done;
        if (status < 0 && status != UV_ECANCELED)
            self->fail();
        else if (status == 0 && self->readPaused && !self->handlesClosing && self->handler != nullptr)
            self->handler->onWritten(*self);
    });
    // The callback does not run when uv_write itself fails, so the copy is freed here.
    if (rc != 0) {
        delete pending;
        fail();
        return false;
    }
    return true;
}

ssize_t WebsocketConnection::wslaySend(wslay_event_context_ptr ctx, const std::uint8_t* data, std::size_t len, int,
                                       void* user)
{
    auto* self = static_cast<WebsocketConnection*>(user);
    const uv_buf_t buffer = uv_buf_init(reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)), len);
    if (!self->write(&buffer, 1)) {
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    // write either takes all bytes or fails, so wslay never sees a partial send.
    return static_cast<ssize_t>(len);
}

}  // namespace brisant
