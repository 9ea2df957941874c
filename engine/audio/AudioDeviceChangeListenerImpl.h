// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/DeviceNotifications.h"
#include "audio/JackClientNames.h"
#include "core/UvHandle.h"

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brisant {

class JackServerWatch;
class PipeWireDeviceWatch;
class SoundDeviceMonitor;

// Hears that sound devices came, went or changed and tells the audio service (onChange), at
// most once per 500 ms; every notification also prints a diagnostic line on standard output.
// Three sources tell it: the kernel's sound cards through udev, a PipeWire server's device nodes
// through its registry, and a JACK server's clients with audio ports (a sound server that comes
// up brings its devices with it, which udev never sees).
// The notifications come from the sources' threads (or from any thread that drives them);
// the 500 ms re-arm timer is a handle of the service's loop and is started there through a
// wake-up handle, because libuv handles may only be touched on their loop's thread.
//
// Threads: construction, startMonitoring and destruction on the loop thread; the five
// notification operations on any one thread at a time or several (armed is atomic); onChange
// is set before startMonitoring and emptied only after the monitor thread has stopped.
class AudioDeviceChangeListenerImpl : public DeviceNotifications {
public:
    // ownJackClients: the engine's own JACK clients, which are no device change.
    AudioDeviceChangeListenerImpl(uv_loop_t& loop, std::shared_ptr<JackClientNames> ownJackClients);
    ~AudioDeviceChangeListenerImpl() override;
    AudioDeviceChangeListenerImpl(const AudioDeviceChangeListenerImpl&) = delete;
    AudioDeviceChangeListenerImpl& operator=(const AudioDeviceChangeListenerImpl&) = delete;

    // Starts listening to the system's sound devices. Without udev the engine simply runs
    // without the cards' notifications; the sound servers' watches look for their servers by
    // themselves. Returns whether the udev monitor runs.
    bool startMonitoring();

    void onDeviceStateChanged(const std::string& deviceId, std::uint32_t newState) override;
    void onDeviceAdded(const std::string& deviceId) override;
    void onDeviceRemoved(const std::string& deviceId) override;
    void onDefaultDeviceChanged(int flow, int role, const std::string& deviceId) override;
    void onPropertyValueChanged(const std::string& deviceId, const PropertyKey& key) override;

    std::function<void()> onChange;

private:
    // The device's friendly name; the identifier itself when the name cannot be read any more
    // (a removed device), so that the line still says which device it was.
    std::string friendlyName(const std::string& deviceId) const;
    void report();

    std::atomic<bool> armed{true};
    // Loop thread; the monitor thread only sends the wake-up (the handles outlive the monitor).
    UvHandle<uv_async_t> wake;  // asks the loop to start the re-arm timer
    UvHandle<uv_timer_t> rearmTimer;
    std::unique_ptr<SoundDeviceMonitor> monitor;
    std::unique_ptr<PipeWireDeviceWatch> pipeWire;
    std::unique_ptr<JackServerWatch> jack;
};

}  // namespace brisant
