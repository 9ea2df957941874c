// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/HostSendQueue.h"

#include "plugins/ErrorText.h"

#include <cstdio>
#include <string>

namespace brisant {

HostSendQueue::HostSendQueue(uv_loop_t& loop) : loop(&loop), loopThread(std::this_thread::get_id()), loopTasks(&loop) {}

HostSendQueue::~HostSendQueue()
{
    detach();
    std::lock_guard guard(lock);
    for (nng_msg* message : queue)
        nng_msg_free(message);
    queue.clear();
}

void HostSendQueue::attach(nng_socket socket, int sendFd)
{
    this->socket = socket;
    attached = true;
    if (sendFd < 0)
        return;
    if (const int rv = watch.init(uv_poll_init, loop, sendFd); rv != 0) {
        printError(std::string("Failed to watch sending fd: ") + uv_strerror(rv) + "\n");
        return;
    }
    watch->data = this;
    std::lock_guard guard(lock);
    armed = true;
    startWatch();
}

void HostSendQueue::detach()
{
    watch.reset();
    attached = false;
    std::lock_guard guard(lock);
    armed = false;
}

void HostSendQueue::push(nng_msg* transport)
{
    bool handToLoop = false;
    {
        std::lock_guard guard(lock);
        queue.push_back(transport);
        if (!armed) {
            // libuv handles and the socket belong to the loop thread; the watch is only started
            // for what nng cannot take now.
            if (!onLoopThread()) {
                handToLoop = true;
                armed = true;
            } else if (!attached || !sendQueued()) {
                armed = true;
                startWatch();
            }
        }
    }
    if (handToLoop)
        loopTasks.post([this] { startWatch(); });
}

void HostSendQueue::startWatch()
{
    if (!watch)
        return;
    uv_poll_start(watch.get(), UV_READABLE, [](uv_poll_t* handle, int status, int) {
        if (auto* self = static_cast<HostSendQueue*>(handle->data))
            self->onReady(status);
    });
}

// Loop thread, lock held. True when the queue is empty afterwards.
bool HostSendQueue::sendQueued()
{
    while (!queue.empty()) {
        // Never wait on the loop thread: what nng cannot take now waits for the next readiness.
        const int rv = nng_sendmsg(socket, queue.front(), NNG_FLAG_NONBLOCK);
        if (rv == NNG_EAGAIN)
            return false;
        if (rv != 0) {
            nng_msg_free(queue.front());
            printError(std::string("Failed to send message: ") + nng_strerror(rv) + "\n");
        }
        queue.pop_front();
    }
    return true;
}

void HostSendQueue::onReady(int status)
{
    if (status < 0) {
        printError(std::string("Poll error: ") + uv_strerror(status) + "\n");
        return;
    }
    std::lock_guard guard(lock);
    if (sendQueued()) {
        uv_poll_stop(watch.get());
        armed = false;
    }
}

}  // namespace brisant
