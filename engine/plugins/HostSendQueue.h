// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/LoopTaskQueue.h"
#include "core/UvHandle.h"

#include <nng/nng.h>
#include <uv.h>

#include <deque>
#include <mutex>
#include <thread>

namespace brisant {

// The messages for the plugin host, oldest first, handed to nng as the socket takes them: on the
// loop thread at once when it can (a block would otherwise wait a loop turn for the watch), else
// when the socket's send descriptor says it can take more. Between two hosts' sockets they wait
// for the next one.
//
// Threads: push from any thread (off the loop it hands the start of the watch to the loop);
// everything else on the loop thread it is built on. lock guards queue and armed.
class HostSendQueue {
public:
    explicit HostSendQueue(uv_loop_t& loop);
    // Frees what still waits.
    ~HostSendQueue();
    HostSendQueue(const HostSendQueue&) = delete;
    HostSendQueue& operator=(const HostSendQueue&) = delete;

    // Sends on socket from now on; sendFd is its send descriptor, -1 when it could not be read.
    void attach(nng_socket socket, int sendFd);
    // The socket is retired: what waits stays for the next one.
    void detach();
    // Any thread. Takes the message.
    void push(nng_msg* transport);

private:
    void startWatch();
    bool sendQueued();
    void onReady(int status);
    bool onLoopThread() const { return std::this_thread::get_id() == loopThread; }

    uv_loop_t* loop;
    std::thread::id loopThread;
    nng_socket socket = NNG_SOCKET_INITIALIZER;  // loop thread
    bool attached = false;                       // loop thread
    UvHandle<uv_poll_t> watch;                   // loop thread
    std::mutex lock;
    std::deque<nng_msg*> queue;  // guarded by lock
    bool armed = false;          // guarded by lock: the watch is started, or its start is on its way
    LoopTaskQueue loopTasks;     // hands the start of the watch to the loop
};

}  // namespace brisant
