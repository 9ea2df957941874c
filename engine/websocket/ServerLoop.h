#pragma once

#include <uv.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brisant {

// The server's hold on the libuv loop it runs on, with a thread-safe queue of tasks that run on
// the loop thread (uv_async wake-up + mutex).
class ServerLoop {
public:
    explicit ServerLoop(uv_loop_t* loop);
    ~ServerLoop();  // tasks still queued are dropped
    ServerLoop(const ServerLoop&) = delete;
    ServerLoop& operator=(const ServerLoop&) = delete;

    uv_loop_t* uvLoop() const { return loop; }

    // Any thread. False when the wake-up handle could not be created or is being closed.
    bool defer(std::function<void()> task);

private:
    static void onWakeUp(uv_async_t* handle);
    void runTasks();

    uv_loop_t* loop;
    uv_async_t* wakeUp = nullptr;  // freed by its close callback
    std::mutex tasksLock;
    std::vector<std::function<void()>> tasks;
};

}  // namespace brisant
