// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct spa_source;
struct spa_dict;

namespace brisant {

class DeviceNotifications;

// Watches a PipeWire server's sound devices: its nodes of class Audio/Sink, Audio/Source,
// Audio/Source/Virtual and Audio/Duplex, the devices ALSA's "default" and PipeWire's JACK
// route lead to. A node coming or going is told as added or removed, named "pipewire:" and its
// node.name. The nodes there when the watch first connects are not news; those found after the
// server came up (later, or again) are.
//
// No server yet, or the server gone: the watch connects again every few seconds, on its own
// thread, with one log line when it gets a server and one when it loses it.
//
// Threads: start and the destructor on the owner's thread; the registry and the retry timer run
// on the watch's pw_thread_loop, which calls the listener; friendlyName from any thread.
class PipeWireDeviceWatch {
public:
    static constexpr std::uint64_t kRetryIntervalMs = 3000;

    explicit PipeWireDeviceWatch(DeviceNotifications& listener);
    ~PipeWireDeviceWatch();  // disconnects and joins the watch's thread
    PipeWireDeviceWatch(const PipeWireDeviceWatch&) = delete;
    PipeWireDeviceWatch& operator=(const PipeWireDeviceWatch&) = delete;

    // False when PipeWire's loop cannot be had; nothing runs then.
    bool start();

    // The node's description ("Built-in Audio Analog Stereo") for an identifier this watch told.
    std::optional<std::string> friendlyName(const std::string& deviceId) const;

    // Watch thread (PipeWire's callbacks).
    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemoved(std::uint32_t id);
    void onSynced(int seq);
    void onCoreError(std::uint32_t id, int res);
    void onTimer();

private:
    struct Node {
        std::string id;  // "pipewire:" + node.name
        std::string description;
    };

    void connect();
    void disconnect();
    void schedule(std::uint64_t delayMs);

    DeviceNotifications& listener;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* timer = nullptr;
    // Watch thread.
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    struct Hooks;
    Hooks* hooks = nullptr;
    int syncSeq = -1;
    bool synced = false;
    bool lost = false;           // the server went away; the timer tears the connection down
    bool everConnected = false;  // nodes found on a later connection are news
    bool missedOnce = false;     // a first connection after failed tries is a server that came up
    std::map<std::uint32_t, Node> nodes;
    // Any thread: the names told, for friendlyName (also of nodes already removed).
    mutable std::mutex namesLock;
    std::map<std::string, std::string> names;
};

}  // namespace brisant
