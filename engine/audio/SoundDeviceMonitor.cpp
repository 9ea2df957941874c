// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/SoundDeviceMonitor.h"

#include "audio/DeviceNotifications.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace brisant {

namespace {

// Follows sound devices through udev and passes their events to a listener from a thread of its
// own. start opens the monitor, records the devices already present and then launches run, which
// sleeps in poll until a udev event or a write to stopFd wakes it. handle turns each event into a
// notification and keeps the names table in step; friendlyName reads that table from other threads
// under namesLock. The destructor wakes and joins the thread before it frees what the thread uses.
constexpr const char* kSubsystem = "sound";

// udev getters return null for a value that is absent, which std::string must not be built from.
// An empty value also yields the fallback, so calls can be nested in order of preference.
std::string valueOr(const char* value, const std::string& fallback)
{
    return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

bool isCard(udev_device* device)
{
    // True for "card0", false for a card's other nodes such as "pcmC0D0p" or "controlC0".
    const char* name = udev_device_get_sysname(device);
    return name != nullptr && std::strncmp(name, "card", 4) == 0;
}

}  // namespace

SoundDeviceMonitor::SoundDeviceMonitor(DeviceNotifications& listener) : listener(listener) {}

SoundDeviceMonitor::~SoundDeviceMonitor()
{
    // run uses monitor and stopFd, so it must have ended before they are released. The checks
    // below also cover a start that failed half-way.
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        // Makes stopFd readable, which ends the endless poll in run. Nobody reads the value back,
        // so the wakeup cannot be lost if run is busy with an event.
        [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof(one));
        thread.join();
    }
    if (stopFd >= 0)
        ::close(stopFd);
    if (monitor)
        udev_monitor_unref(monitor);
    if (context)
        udev_unref(context);
}

bool SoundDeviceMonitor::start()
{
    context = udev_new();
    if (!context)
        return false;
    // The "udev" source delivers events after udev's rules have been applied, so properties such
    // as SOUND_INITIALIZED can be read from them; the "kernel" source comes before that.
    monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, kSubsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0)
        return false;
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0)
        return false;

    // The devices present now, so that their names are known when they go.
    if (udev_enumerate* enumerate = udev_enumerate_new(context)) {
        udev_enumerate_add_match_subsystem(enumerate, kSubsystem);
        // Receiving is already enabled, so a device plugged in during the scan waits as an event
        // and is not missed. If the scan sees it too, its name is just written again.
        udev_enumerate_scan_devices(enumerate);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
        {
            // Null when the device vanished between the scan and this call; it is then skipped.
            if (udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry))) {
                remember(device);
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(enumerate);
    }
    // Started last, because run reads monitor and stopFd without a lock.
    thread = std::thread([this] { run(); });
    return true;
}

std::optional<std::string> SoundDeviceMonitor::friendlyName(const std::string& deviceId) const
{
    std::lock_guard lock(namesLock);
    const auto found = names.find(deviceId);
    if (found == names.end())
        return std::nullopt;
    return found->second;
}

// A card's name is its ALSA id ("PCH", "Headset"); the other sound devices of a card (PCM,
// control) are named after their card and themselves.
std::string SoundDeviceMonitor::nameOf(udev_device* device)
{
    const std::string sysname = valueOr(udev_device_get_sysname(device), "?");
    // The ALSA id is preferred, then udev's model name, then the kernel name such as "card1".
    if (isCard(device))
        return valueOr(udev_device_get_sysattr_value(device, "id"),
                       valueOr(udev_device_get_property_value(device, "ID_MODEL"), sysname));
    udev_device* parent = udev_device_get_parent(device);  // owned by device
    if (parent != nullptr && isCard(parent)) {
        // The remembered name comes first, then the parent's attributes. With card "Headset"
        // known, its device "pcmC1D0p" becomes "Headset (pcmC1D0p)".
        if (const auto card = friendlyName(valueOr(udev_device_get_syspath(parent), "")))
            return *card + " (" + sysname + ")";
        return valueOr(udev_device_get_sysattr_value(parent, "id"), valueOr(udev_device_get_sysname(parent), "?")) +
               " (" + sysname + ")";
    }
    return sysname;
}

void SoundDeviceMonitor::remember(udev_device* device)
{
    const char* syspath = udev_device_get_syspath(device);
    if (syspath == nullptr)
        return;
    // Must come before the lock: nameOf can call friendlyName, which takes namesLock itself, and a
    // std::mutex locked twice by one thread deadlocks.
    std::string name = nameOf(device);
    std::lock_guard lock(namesLock);
    names[syspath] = std::move(name);
}

void SoundDeviceMonitor::run()
{
    pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            continue;  // interrupted
        // Checked before the monitor, so a stop request wins over events still queued.
        if (fds[1].revents != 0)
            return;
        // These conditions would make every further poll return at once, so the loop ends instead
        // of spinning.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return;
        if (udev_device* device = udev_monitor_receive_device(monitor)) {
            handle(device);
            udev_device_unref(device);
        }
    }
}

void SoundDeviceMonitor::handle(udev_device* device)
{
    const std::string action = valueOr(udev_device_get_action(device), "");
    const std::string id = valueOr(udev_device_get_syspath(device), valueOr(udev_device_get_devpath(device), "?"));
    if (action == "add") {
        // The name is stored first, so the listener can already look it up when told of the
        // device.
        remember(device);
        listener.onDeviceAdded(id);
    } else if (action == "remove") {
        // Told before the name is erased, so friendlyName still answers during the call. The lock
        // is taken afterwards because that lookup needs it.
        listener.onDeviceRemoved(id);
        std::lock_guard lock(namesLock);
        names.erase(id);
    } else if (action == "change" && valueOr(udev_device_get_property_value(device, "SOUND_INITIALIZED"), "") == "1") {
        remember(device);
        listener.onDeviceStateChanged(id, static_cast<std::uint32_t>(DeviceState::Active));
    } else if (action == "bind" || action == "online") {
        listener.onDeviceStateChanged(id, static_cast<std::uint32_t>(DeviceState::Active));
    } else if (action == "unbind" || action == "offline") {
        listener.onDeviceStateChanged(id, static_cast<std::uint32_t>(DeviceState::NotPresent));
    } else if (action == "change") {
        remember(device);
        listener.onPropertyValueChanged(id, PropertyKey{});
    }
}

}  // namespace brisant
