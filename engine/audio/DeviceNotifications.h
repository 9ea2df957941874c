// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brisant {

// Endpoint states, data flows and roles as the notifications name them.
enum class DeviceState : std::uint32_t { Active = 1, Disabled = 2, NotPresent = 4, Unplugged = 8 };
enum class DataFlow : int { Render = 0, Capture = 1 };
enum class DeviceRole : int { Console = 0, Multimedia = 1, Communications = 2 };

// A device property: its format identifier (a GUID) and property number.
struct PropertyKey {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    std::uint32_t pid = 0;
};

// What a source of device events (the udev monitor) tells: a device came, went, changed its
// state or a property, or became a default one. Each device is named by its identifier.
//
// Threads: called on the source's thread; an implementation says what it allows.
class DeviceNotifications {
public:
    virtual ~DeviceNotifications() = default;

    virtual void onDeviceStateChanged(const std::string& deviceId, std::uint32_t newState) = 0;
    virtual void onDeviceAdded(const std::string& deviceId) = 0;
    virtual void onDeviceRemoved(const std::string& deviceId) = 0;
    virtual void onDefaultDeviceChanged(int flow, int role, const std::string& deviceId) = 0;
    virtual void onPropertyValueChanged(const std::string& deviceId, const PropertyKey& key) = 0;
};

}  // namespace brisant
