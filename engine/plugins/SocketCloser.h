// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nng/nng.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace brisant {

// Closes retired nng sockets, each on a thread of its own: nng_close of a socket whose peer died
// with messages in flight may never return (see HostLink::retire), and nothing of the engine may
// wait on it for good.
//
// Threads: the owner's thread (the loop thread) for every call; the closing threads only touch
// their own entry.
class SocketCloser {
public:
    // Closes socket in the background. keepAlive lives until the close has returned (the target
    // of the socket's pipe callbacks).
    void close(nng_socket socket, std::shared_ptr<void> keepAlive);
    // Waits for every close to return, for grace at most; a socket that nng cannot close is left
    // to the end of the process (and said so).
    void await(std::chrono::milliseconds grace);
    // The number of sockets whose nng_close has not returned yet.
    std::size_t stillClosing();

private:
    struct Closing {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;  // guarded by lock
    };

    std::vector<std::shared_ptr<Closing>> closings;
};

}  // namespace brisant
