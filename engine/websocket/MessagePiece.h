// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>

namespace brisant {

// One piece of an outgoing binary message; the bytes stay owned by the caller.
struct MessagePiece {
    const void* data;
    std::size_t size;
};

// What became of a frame handed to the connection.
enum SendStatus : int {
    kSendBackpressure = 0,  // queued in user space: the socket is behind
    kSendSuccess = 1,       // handed to the kernel in full
    kSendDropped = 2,       // not sent: no client, or the buffered amount already exceeds the cap
};

}  // namespace brisant
