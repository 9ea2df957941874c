// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/LoopTaskQueue.h"

#include <stdexcept>
#include <string>

namespace brisant {

// Hands work to the loop thread: post queues a task under the lock and signals the async handle,
// whose data leads onWakeUp back to this queue, and runBatch then drains it.
LoopTaskQueue::LoopTaskQueue(uv_loop_t* loop) : uvLoop(loop)
{
    if (const int rc = wakeUp.init(uv_async_init, loop, &LoopTaskQueue::onWakeUp); rc != 0)
        throw std::runtime_error(std::string("Failed to create a loop wake-up handle: ") + uv_strerror(rc));
    wakeUp->data = this;
}

LoopTaskQueue::~LoopTaskQueue()
{
    close();
}

bool LoopTaskQueue::post(std::function<void()> task)
{
    std::lock_guard guard(tasksLock);
    if (!wakeUp)
        return false;
    tasks.push_back(std::move(task));
    // libuv may merge several sends into one callback; no task is lost, as runBatch takes the
    // whole queue.
    uv_async_send(wakeUp.get());
    return true;
}

void LoopTaskQueue::close()
{
    std::lock_guard guard(tasksLock);
    wakeUp.reset();
    tasks.clear();
}

void LoopTaskQueue::onWakeUp(uv_async_t* handle)
{
    if (auto* self = static_cast<LoopTaskQueue*>(handle->data))
        self->runBatch();
}

void LoopTaskQueue::runBatch()
{
    std::vector<std::function<void()>> batch;
    {
        // The lock ends before the tasks run, since a task that calls post would otherwise
        // deadlock on it.
        std::lock_guard guard(tasksLock);
        batch.swap(tasks);
    }
    for (auto& task : batch)
        task();
}

}  // namespace brisant
