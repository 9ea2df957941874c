// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct udev;
struct udev_monitor;
struct udev_device;

namespace brisant {

class DeviceNotifications;

// Watches the kernel's "sound" devices through a udev monitor on a thread of its own and turns
// each event into one of the listener's notifications: add -> added, remove -> removed, a card
// that finished initialising or a bind/online -> state active, unbind/offline -> not present,
// any other change -> property changed. It remembers the names of the devices it has seen so
// that a removed device, whose sysfs entry is already gone, is still named.
//
// Threads: start and the destructor on the owner's thread; the monitor thread calls the
// listener and fills the name table; friendlyName from any thread (the table has a lock).
class SoundDeviceMonitor {
public:
    explicit SoundDeviceMonitor(DeviceNotifications& listener);
    ~SoundDeviceMonitor();  // stops and joins the thread
    SoundDeviceMonitor(const SoundDeviceMonitor&) = delete;
    SoundDeviceMonitor& operator=(const SoundDeviceMonitor&) = delete;

    // False when udev or its monitor cannot be had; nothing runs then.
    bool start();
    bool running() const { return thread.joinable(); }

    // The friendly name of a device the monitor knows (its udev syspath), if any.
    std::optional<std::string> friendlyName(const std::string& deviceId) const;

private:
    void run();
    void handle(udev_device* device);
    std::string nameOf(udev_device* device);
    void remember(udev_device* device);

    DeviceNotifications& listener;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int stopFd = -1;
    std::thread thread;
    mutable std::mutex namesLock;
    std::map<std::string, std::string> names;
};

}  // namespace brisant
