#include "audio/AudioDeviceChangeListenerImpl.h"

#include "audio/SoundDeviceMonitor.h"

#include <cstdio>

namespace brisant {

namespace {

constexpr std::uint64_t kRearmDelayMs = 500;

const char* stateWord(std::uint32_t state)
{
    switch (static_cast<DeviceState>(state)) {
    case DeviceState::Active: return "ACTIVE";
    case DeviceState::Disabled: return "DISABLED";
    case DeviceState::NotPresent: return "NOTPRESENT";
    case DeviceState::Unplugged: return "UNPLUGGED";
    }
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
    flockfile(stdout);
    std::printf(format, args...);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace

struct AudioDeviceChangeListenerImpl::LoopHandles {
    uv_async_t wake{};      // asks the loop to start the re-arm timer
    uv_timer_t rearmTimer{};
    int open = 0;

    static void onClosed(uv_handle_t* handle)
    {
        auto* self = static_cast<LoopHandles*>(handle->data);
        if (--self->open == 0)
            delete self;
    }
};

AudioDeviceChangeListenerImpl::AudioDeviceChangeListenerImpl(uv_loop_t* loop) : handles(new LoopHandles)
{
    uv_async_init(loop, &handles->wake, [](uv_async_t* wake) {
        auto* listener = static_cast<AudioDeviceChangeListenerImpl*>(wake->data);
        uv_timer_start(&listener->handles->rearmTimer, [](uv_timer_t* timer) {
            static_cast<AudioDeviceChangeListenerImpl*>(timer->data)->armed.store(true);
        }, kRearmDelayMs, 0);
    });
    uv_timer_init(loop, &handles->rearmTimer);
    handles->wake.data = this;
    handles->rearmTimer.data = this;
    handles->open = 2;
    // Neither handle keeps the loop running: the frame timer and the server do that.
    uv_unref(reinterpret_cast<uv_handle_t*>(&handles->wake));
    uv_unref(reinterpret_cast<uv_handle_t*>(&handles->rearmTimer));
    monitor = std::make_unique<SoundDeviceMonitor>(*this);
}

AudioDeviceChangeListenerImpl::~AudioDeviceChangeListenerImpl()
{
    monitor.reset();  // no notification runs from here on
    // The handles outlive this object until the loop has closed them.
    handles->wake.data = handles;
    handles->rearmTimer.data = handles;
    uv_close(reinterpret_cast<uv_handle_t*>(&handles->wake), LoopHandles::onClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&handles->rearmTimer), LoopHandles::onClosed);
    onChange = nullptr;
}

bool AudioDeviceChangeListenerImpl::startMonitoring()
{
    return monitor->start();
}

std::string AudioDeviceChangeListenerImpl::friendlyName(const std::string& deviceId) const
{
    if (const auto name = monitor->friendlyName(deviceId))
        return *name;
    return deviceId;
}

void AudioDeviceChangeListenerImpl::report()
{
    if (!onChange)
        return;
    bool wasArmed = true;
    if (!armed.compare_exchange_strong(wasArmed, false))
        return;
    uv_async_send(&handles->wake);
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
    printDiagnostic("---\n Device(%s):  -->Changed device property "
                    "{%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x}#%d\n",
                    name.c_str(), key.data1, key.data2, key.data3, key.data4[0], key.data4[1], key.data4[2],
                    key.data4[3], key.data4[4], key.data4[5], key.data4[6], key.data4[7], static_cast<int>(key.pid));
}

}  // namespace brisant
