// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/EventManager.h"

#include <stdexcept>

namespace brisant {

EventManager::EventManager(uv_loop_t* eventLoop) : loop(eventLoop)
{
    if (loop == nullptr)
        throw std::runtime_error("Failed to create EventManager with empty loop.");
    queue = std::make_unique<LoopTaskQueue>(loop);
}

EventManager::~EventManager() = default;

void EventManager::subscribe(const std::string& eventName, EventListener listener)
{
    std::lock_guard guard(subscribeLock);
    listeners[eventName].push_back(std::move(listener));
}

void EventManager::dispatch(std::shared_ptr<Event> event)
{
    if (!event)
        return;
    event->dispatchedBy = this;
    // Listeners run without any lock of the bus, so one may dispatch again: that event waits for
    // the queue's next wake-up instead of dead-locking the loop thread.
    queue->post([this, event = std::move(event)] { deliver(event); });
}

void EventManager::deliver(const std::shared_ptr<Event>& event)
{
    std::vector<EventListener> subscribed;
    {
        std::lock_guard guard(subscribeLock);
        if (auto it = listeners.find(event->eventName()); it != listeners.end())
            subscribed = it->second;
    }
    for (const auto& listener : subscribed)
        listener(event);
}

}  // namespace brisant
