#include "EventManager.h"

#include <stdexcept>

namespace brisant {

EventManager::EventManager()
{
    loop = uv_default_loop();
    if (loop == nullptr)
        throw std::runtime_error("Failed to create EventManager with empty loop.");
    wakeUp = new uv_async_t;
    if (const int rc = uv_async_init(loop, wakeUp, &EventManager::onWakeUp); rc != 0) {
        delete wakeUp;
        throw std::runtime_error(std::string("Failed to create EventManager wake-up handle: ") + uv_strerror(rc));
    }
    wakeUp->data = this;
}

EventManager::~EventManager()
{
    wakeUp->data = nullptr;
    // The handle's memory goes once the loop has finished closing it.
    uv_close(reinterpret_cast<uv_handle_t*>(wakeUp), [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
}

void EventManager::subscribe(const std::string& eventName, EventListener listener)
{
    std::lock_guard guard(subscribeLock);
    listeners[eventName].push_back(std::move(listener));
}

void EventManager::dispatch(std::shared_ptr<Event> event)
{
    if (!event)
        return;
    std::lock_guard guard(queueLock);
    event->dispatchedBy = this;
    std::string name = event->eventName();
    queue.emplace_back(std::move(name), std::move(event));
    uv_async_send(wakeUp);
}

void EventManager::onWakeUp(uv_async_t* handle)
{
    if (auto* self = static_cast<EventManager*>(handle->data))
        self->drainQueue();
}

void EventManager::drainQueue()
{
    // Listeners run without the queue lock, so one may dispatch again: that event waits for the
    // next wake-up instead of dead-locking the loop thread.
    std::deque<std::pair<std::string, std::shared_ptr<Event>>> pending;
    {
        std::lock_guard guard(queueLock);
        pending.swap(queue);
    }
    for (const auto& [name, event] : pending) {
        std::vector<EventListener> subscribed;
        {
            std::lock_guard guard(subscribeLock);
            if (auto it = listeners.find(name); it != listeners.end())
                subscribed = it->second;
        }
        for (const auto& listener : subscribed)
            listener(event);
    }
}

}  // namespace brisant
