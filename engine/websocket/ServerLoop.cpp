/*
 * Lets other threads run work on the libuv loop thread. defer queues a task and signals the async
 * handle; libuv then calls onWakeUp on the loop thread, which runs what has been queued. tasksLock
 * guards both the queue and the handle pointer.
 */
#include "ServerLoop.h"

#include "core/Log.h"

namespace brisant {

ServerLoop::ServerLoop(uv_loop_t* loop) : loop(loop)
{
    // Allocated on its own because libuv uses the handle until its close callback, which runs
    // after this object is gone.
    auto* handle = new uv_async_t;
    if (const int rc = uv_async_init(loop, handle, &ServerLoop::onWakeUp); rc != 0) {
        log::err("Failed to create the WebSocket loop wake-up: {}", uv_strerror(rc));
        // A handle that failed to initialise is not known to the loop, so it is deleted directly
        // rather than through uv_close.
        delete handle;
        return;
    }
    handle->data = this;
    wakeUp = handle;
}

ServerLoop::~ServerLoop()
{
    std::lock_guard guard(tasksLock);
    if (wakeUp == nullptr)
        return;
    wakeUp->data = nullptr;
    // uv_close only starts the closing, so the loop has to run once more for the handle to be
    // freed. It must be called on the loop thread.
    uv_close(reinterpret_cast<uv_handle_t*>(wakeUp), [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
    wakeUp = nullptr;
    tasks.clear();
}

bool ServerLoop::defer(std::function<void()> task)
{
    std::lock_guard guard(tasksLock);
    if (wakeUp == nullptr)
        return false;
    tasks.push_back(std::move(task));
    // Sent under the lock so that the destructor cannot close the handle between the test and the
    // signal.
    uv_async_send(wakeUp);
    return true;
}

void ServerLoop::onWakeUp(uv_async_t* handle)
{
    if (auto* self = static_cast<ServerLoop*>(handle->data))
        self->runTasks();
}

void ServerLoop::runTasks()
{
    // libuv may merge several signals into one callback, so the whole queue is taken at once. The
    // tasks run without the lock and may call defer themselves; what they add waits for the next
    // wake-up.
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard guard(tasksLock);
        batch.swap(tasks);
    }
    for (auto& task : batch)
        task();
}

}  // namespace brisant
