// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

namespace brisant {

// Defines the messages carried by the event bus: a base class that stamps itself when constructed,
// and one class per message. The bus finds listeners by the string eventName returns, so a
// subscription must use exactly that text. Only the request to start a stream carries data of its
// own.
class EventManager;

class Event {
public:
    Event();
    virtual ~Event() = default;
    virtual const char* eventName() const = 0;

    timespec timestamp{};
    std::int32_t serial = 0;
    // A copied event keeps the address of the one it was copied from.
    const Event* selfPointer = nullptr;
    // Null until the event is dispatched.
    EventManager* dispatchedBy = nullptr;
};

// The class name is also the event's text, so renaming one renames both.
#define BRISANT_DECLARE_EVENT(Name)                                  \
    class Name : public Event {                                      \
    public:                                                          \
        const char* eventName() const override { return #Name; }     \
    }

BRISANT_DECLARE_EVENT(RequestShowGuiEvent);
BRISANT_DECLARE_EVENT(RequestHideGuiEvent);
BRISANT_DECLARE_EVENT(RequestExitEvent);
BRISANT_DECLARE_EVENT(RequestRescanAudioDeviceEvent);
BRISANT_DECLARE_EVENT(RequestRescanPluginEvent);
BRISANT_DECLARE_EVENT(DidShowGuiEvent);
BRISANT_DECLARE_EVENT(DidHideGuiEvent);
BRISANT_DECLARE_EVENT(DidExitEvent);
BRISANT_DECLARE_EVENT(DidRescanAudioDeviceEvent);
BRISANT_DECLARE_EVENT(DidRescanPluginEvent);
BRISANT_DECLARE_EVENT(DidStartAudioStreamEvent);
BRISANT_DECLARE_EVENT(RequestStopAudioStreamEvent);
BRISANT_DECLARE_EVENT(DidStopAudioStreamEvent);
BRISANT_DECLARE_EVENT(RequestQueryAudioDeviceEvent);

#undef BRISANT_DECLARE_EVENT

class RequestStartAudioStreamEvent : public Event {
public:
    explicit RequestStartAudioStreamEvent(const std::array<std::int32_t, 5>& params) : params(params) {}
    const char* eventName() const override { return "RequestStartAudioStreamEvent"; }

    std::array<std::int32_t, 5> params;
};

}  // namespace brisant
