// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisant::test {

// A WebSocket client over a plain socket, so tests see every frame the server writes exactly as
// it is on the wire (opcode, fin bit, payload), including close codes no library would show.
class RawClient {
public:
    // One frame with its header already taken apart. When fin is false, the message goes on in a
    // later frame with opcode 0; the payload holds the bytes behind the length field.
    struct Frame {
        bool fin;
        std::uint8_t opcode;
        std::vector<std::uint8_t> payload;
    };

    // Connects to the loopback address and blocks until that is done, throwing on failure. A
    // receiveBuffer of 0 keeps the system's default size.
    explicit RawClient(int port, int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The buffer size has to be set before connect, because TCP settles its window scaling
        // during the connection handshake.
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("connect failed");
    }
    // Ends the TCP connection without a WebSocket close frame; a test that wants an orderly close
    // sends one first.
    ~RawClient() { ::close(fd); }
    // The object owns the descriptor, so a copy would close the same one twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends the upgrade request and returns the server's reply head.
    std::string upgrade(const std::string& request = defaultRequest())
    {
        writeAll(request.data(), request.size());
        std::string head;
        // Reading one byte at a time stops exactly behind the blank line. A server may send its
        // first frames right after the reply, and a larger read would swallow bytes that readFrame
        // needs. If the connection ends or goes silent, the part read so far is returned, so
        // callers look for the status they expect.
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (!readExact(&c, 1))
                break;
            head += c;
        }
        return head;
    }

    static std::string defaultRequest()
    {
        return "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }

    // Sends one masked frame.
    void sendFrame(std::uint8_t opcode, const void* data, std::size_t size, bool fin = true)
    {
        std::vector<std::uint8_t> frame;
        // The top bit is fin and the low four bits are the opcode: a final binary frame starts
        // with 0x82, a first fragment with 0x02.
        frame.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
        // The second byte carries the mask bit and a length up to 125. The values 126 and 127
        // announce a 16-bit or 64-bit length in big-endian order: 1025 bytes become 0xFE, 0x04,
        // 0x01.
        if (size < 126) {
            frame.push_back(static_cast<std::uint8_t>(0x80 | size));
        } else if (size <= 0xFFFF) {
            frame.push_back(0x80 | 126);
            frame.push_back(static_cast<std::uint8_t>(size >> 8));
            frame.push_back(static_cast<std::uint8_t>(size));
        } else {
            frame.push_back(0x80 | 127);
            // The size is widened to 64 bits before shifting, since a shift by 56 would be
            // undefined on a 32-bit size_t.
            for (int i = 7; i >= 0; --i)
                frame.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i)));
        }
        // The protocol requires clients to mask their frames. Any key will do, and a fixed one
        // keeps the bytes on the wire the same in each run.
        const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.insert(frame.end(), mask, mask + 4);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i)
            frame.push_back(bytes[i] ^ mask[i % 4]);
        writeAll(frame.data(), frame.size());
    }

    void sendBinary(const std::vector<std::uint8_t>& bytes) { sendFrame(0x2, bytes.data(), bytes.size()); }

    // The next frame, or nothing when the connection ended or timeoutMs passed.
    std::optional<Frame> readFrame(int timeoutMs = 5000)
    {
        // timeoutMs limits each wait for data, not the whole frame. When a frame breaks off
        // midway, the bytes already read are gone, so the next read would not start at a frame
        // boundary.
        std::uint8_t head[2];
        if (!readExact(head, 2, timeoutMs))
            return std::nullopt;
        Frame frame{(head[0] & 0x80) != 0, static_cast<std::uint8_t>(head[0] & 0x0F), {}};
        // Server frames are not masked, so no key is read between the length and the payload.
        std::uint64_t length = head[1] & 0x7F;
        if (length >= 126) {
            std::uint8_t extended[8];
            const int count = length == 126 ? 2 : 8;
            if (!readExact(extended, count, timeoutMs))
                return std::nullopt;
            length = 0;
            // Big-endian: the bytes 0x04 0x01 give 4 x 256 + 1 = 1025.
            for (int i = 0; i < count; ++i)
                length = (length << 8) | extended[i];
        }
        frame.payload.resize(length);
        if (length > 0 && !readExact(frame.payload.data(), length, timeoutMs))
            return std::nullopt;
        return frame;
    }

    // The next frame that is not a capture fragment (opcodes 0 and 2) nor a ping.
    std::optional<Frame> readControlFrame(int timeoutMs = 5000)
    {
        // Text frames are returned as well, as only opcodes 0, 2 and 9 are skipped. The timeout
        // starts anew for each frame, so a steady stream can keep this waiting longer than
        // timeoutMs.
        while (auto frame = readFrame(timeoutMs))
            if (frame->opcode != 0x0 && frame->opcode != 0x2 && frame->opcode != 0x9)
                return frame;
        return std::nullopt;
    }

    // Loops because recv may deliver fewer bytes than asked for. False means a wait ran out, the
    // peer closed the connection (recv returns 0) or an error occurred; `out` may then be partly
    // filled.
    bool readExact(void* out, std::size_t size, int timeoutMs = 5000)
    {
        auto* bytes = static_cast<std::uint8_t*>(out);
        while (size > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
            const ssize_t n = ::recv(fd, bytes, size, 0);
            if (n <= 0)
                return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void writeAll(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the whole test process. The loop handles partial writes.
            const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int fd = -1;
};

}  // namespace brisant::test
