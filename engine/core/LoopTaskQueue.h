// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/UvHandle.h"

#include <uv.h>

#include <functional>
#include <mutex>
#include <vector>

namespace brisant {

// Tasks handed to a libuv loop from any thread: a uv_async wake-up and a batch under a mutex,
// which the loop thread swaps out and runs in the order the tasks were posted. A task posted
// while a batch runs waits for the next wake-up, so tasks may post tasks. The event bus and the
// WebSocket service's defer both run on it.
class LoopTaskQueue {
public:
    // Loop thread. Throws std::runtime_error when the wake-up handle cannot be created.
    explicit LoopTaskQueue(uv_loop_t* loop);
    // Loop thread: closes the wake-up handle; tasks still queued are dropped.
    ~LoopTaskQueue();
    LoopTaskQueue(const LoopTaskQueue&) = delete;
    LoopTaskQueue& operator=(const LoopTaskQueue&) = delete;

    // Any thread: the task runs on the loop thread soon. False once the queue is closed.
    bool post(std::function<void()> task);
    // Loop thread: refuses further tasks and drops the queued ones.
    void close();

    uv_loop_t* loop() const { return uvLoop; }

private:
    static void onWakeUp(uv_async_t* handle);
    void runBatch();

    uv_loop_t* uvLoop;
    std::mutex tasksLock;  // guards tasks and wakeUp's lifetime against post
    UvHandle<uv_async_t> wakeUp;
    std::vector<std::function<void()>> tasks;
};

}  // namespace brisant
