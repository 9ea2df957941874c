// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/Event.h"
#include "core/LoopTaskQueue.h"

#include <uv.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisant {

using EventListener = std::function<void(const std::shared_ptr<Event>&)>;

// Event bus on a libuv loop (the engine's, which main hands it): dispatch from any thread,
// listeners run on the loop thread in the order the events were dispatched.
class EventManager {
public:
    // Throws std::runtime_error("Failed to create EventManager with empty loop.") for a null loop.
    explicit EventManager(uv_loop_t* loop = uv_default_loop());
    ~EventManager();  // loop thread; events not yet delivered are dropped
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    void subscribe(const std::string& eventName, EventListener listener);
    void dispatch(std::shared_ptr<Event> event);

private:
    void deliver(const std::shared_ptr<Event>& event);

    std::map<std::string, std::vector<EventListener>> listeners;  // under subscribeLock
    uv_loop_t* loop = nullptr;
    std::mutex subscribeLock;
    std::unique_ptr<LoopTaskQueue> queue;
};

}  // namespace brisant
