// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioDeviceChangeListenerImpl.h"

#include "audio/JackServerWatch.h"
#include "audio/PipeWireDeviceWatch.h"
#include "audio/SoundDeviceMonitor.h"
#include "core/Log.h"

#include <cstdio>

namespace brisant {

namespace {

// Turns device notifications into lines on standard output and a throttled onChange call. State
// changes, additions and removals go through report(), which clears armed and wakes the loop; the
// loop then starts a one-shot timer that sets armed again. Until that happens report() drops
// further changes. Default-device and property changes are printed without a report.
constexpr std::uint64_t kRearmDelayMs = 500;

const char* stateWord(std::uint32_t state)
{
    switch (static_cast<DeviceState>(state)) {
    case DeviceState::Active: return "ACTIVE";
    case DeviceState::Disabled: return "DISABLED";
    case DeviceState::NotPresent: return "NOTPRESENT";
    case DeviceState::Unplugged: return "UNPLUGGED";
    }
    // Reached by a value that matches none of the cases, since the switch has no default.
    return "?????";
}

const char* flowWord(int flow)
{
    switch (flow) {
    case static_cast<int>(DataFlow::Render): return "eRender";
    case static_cast<int>(DataFlow::Capture): return "eCapture";
    default: return "?????";
    }
}

const char* roleWord(int role)
{
    switch (role) {
    case static_cast<int>(DeviceRole::Console): return "eConsole";
    case static_cast<int>(DeviceRole::Multimedia): return "eMultimedia";
    case static_cast<int>(DeviceRole::Communications): return "eCommunications";
    default: return "?????";
    }
}

// Diagnostics go to standard output, whole and at once: the front-end reads it line by line
// while the main thread writes its own lines there.
template <typename... Args>
void printDiagnostic(const char* format, Args... args)
{
    // Holds the stream across both calls, so no other thread's output gets between the line and
    // its flush. The lock is recursive, so printf can take it again on this thread.
    flockfile(stdout);
    std::printf(format, args...);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace

AudioDeviceChangeListenerImpl::AudioDeviceChangeListenerImpl(uv_loop_t& loop, std::shared_ptr<JackClientNames> ownJackClients)
{
    const int rc = wake.init(uv_async_init, &loop, [](uv_async_t* handle) {
        if (auto* listener = static_cast<AudioDeviceChangeListenerImpl*>(handle->data))
            uv_timer_start(listener->rearmTimer.get(), [](uv_timer_t* timer) {
                // Runs on the loop thread once per start, as the repeat interval is 0.
                if (auto* owner = static_cast<AudioDeviceChangeListenerImpl*>(timer->data))
                    owner->armed.store(true);
            }, kRearmDelayMs, 0);
    });
    rearmTimer.init(uv_timer_init, &loop);
    rearmTimer->data = this;
    // Neither handle keeps the loop running: the frame timer and the server do that.
    uv_unref(rearmTimer.asHandle());
    if (rc == 0) {
        // Set only after a successful init; the wake-up callback does nothing while data is null.
        wake->data = this;
        uv_unref(wake.asHandle());
    } else {
        // Without it the first change is still reported, later ones are not.
        log::err("Failed to create the device change wake-up: {}", uv_strerror(rc));
    }
    monitor = std::make_unique<SoundDeviceMonitor>(*this);
    pipeWire = std::make_unique<PipeWireDeviceWatch>(*this);
    jack = std::make_unique<JackServerWatch>(*this, std::move(ownJackClients));
}

AudioDeviceChangeListenerImpl::~AudioDeviceChangeListenerImpl()
{
    // No notification runs from here on.
    jack.reset();
    pipeWire.reset();
    monitor.reset();
    // report() sends through wake from the sources' threads, so the handles are closed after the
    // sources are gone.
    wake.reset();
    rearmTimer.reset();
    onChange = nullptr;
}

bool AudioDeviceChangeListenerImpl::startMonitoring()
{
    // A failure here costs PipeWire's notifications alone: JACK's watch and the udev monitor are
    // still started.
    if (!pipeWire->start())
        log::warn("PipeWire's devices are not watched: its loop could not be created");
    jack->start();
    return monitor->start();
}

// The first source that knows the identifier names it, asked in the order udev, PipeWire, JACK.
std::string AudioDeviceChangeListenerImpl::friendlyName(const std::string& deviceId) const
{
    if (const auto name = monitor->friendlyName(deviceId))
        return *name;
    if (const auto name = pipeWire->friendlyName(deviceId))
        return *name;
    if (const auto name = jack->friendlyName(deviceId))
        return *name;
    return deviceId;
}

void AudioDeviceChangeListenerImpl::report()
{
    // Leaves before armed is touched, so a change without a receiver does not use up the next
    // report.
    if (!onChange)
        return;
    bool wasArmed = true;
    // When several threads arrive together, one swaps true for false and goes on; the others
    // return. With changes at 0, 200 and 600 ms, the first and third are reported if the timer
    // fires near 500 ms.
    if (!armed.compare_exchange_strong(wasArmed, false))
        return;
    // uv_async_send is the libuv call that other threads may make, so the timer is started in its
    // callback.
    if (wake)
        uv_async_send(wake.get());
    // Runs on the notifying thread, not on the loop.
    onChange();
    printDiagnostic("REPORTING DEVICE CHANGE!\n");
}

void AudioDeviceChangeListenerImpl::onDeviceStateChanged(const std::string& deviceId, std::uint32_t newState)
{
    const std::string name = friendlyName(deviceId);
    report();
    printDiagnostic("---\n Device(%s):  -->New device state is DEVICE_STATE_%s (0x%8.8x)\n", name.c_str(),
                    stateWord(newState), newState);
}

void AudioDeviceChangeListenerImpl::onDeviceAdded(const std::string& deviceId)
{
    const std::string name = friendlyName(deviceId);
    printDiagnostic("---\n Device(%s):  -->Added device\n", name.c_str());
    report();
}

void AudioDeviceChangeListenerImpl::onDeviceRemoved(const std::string& deviceId)
{
    const std::string name = friendlyName(deviceId);
    printDiagnostic("---\n Device(%s):  -->Removed device\n", name.c_str());
    report();
}

void AudioDeviceChangeListenerImpl::onDefaultDeviceChanged(int flow, int role, const std::string& deviceId)
{
    const std::string name = friendlyName(deviceId);
    printDiagnostic("---\n Device(%s):  -->New default device: flow = %s, role = %s\n", name.c_str(), flowWord(flow),
                    roleWord(role));
}

void AudioDeviceChangeListenerImpl::onPropertyValueChanged(const std::string& deviceId, const PropertyKey& key)
{
    const std::string name = friendlyName(deviceId);
    // Prints the key as a GUID, hex digits grouped 8-4-4-4-12, followed by # and the pid in
    // decimal.
    printDiagnostic("---\n Device(%s):  -->Changed device property "
                    "{%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x}#%d\n",
                    name.c_str(), key.data1, key.data2, key.data3, key.data4[0], key.data4[1], key.data4[2],
                    key.data4[3], key.data4[4], key.data4[5], key.data4[6], key.data4[7], static_cast<int>(key.pid));
}

}  // namespace brisant
