#pragma once

#include "Event.h"

#include <uv.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brisant {

using EventListener = std::function<void(const std::shared_ptr<Event>&)>;

// Event bus on the libuv default loop: dispatch from any thread, listeners run on the loop thread.
class EventManager {
public:
    EventManager();  // throws std::runtime_error("Failed to create EventManager with empty loop.")
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    void subscribe(const std::string& eventName, EventListener listener);
    void dispatch(std::shared_ptr<Event> event);

private:
    static void onWakeUp(uv_async_t* handle);
    void drainQueue();

    uv_async_t* wakeUp = nullptr;
    std::map<std::string, std::vector<EventListener>> listeners;
    std::deque<std::pair<std::string, std::shared_ptr<Event>>> queue;
    uv_loop_t* loop = nullptr;
    std::mutex subscribeLock;
    std::mutex queueLock;
};

}  // namespace brisant
