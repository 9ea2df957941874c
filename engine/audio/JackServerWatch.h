// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/JackClientNames.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brisant {

class DeviceNotifications;

// Watches a JACK server's clients with audio ports, which are what the JACK backend lists as
// devices ("system", and on PipeWire's JACK its nodes): a client that gets its first audio port is
// told as added, one that loses its last (or leaves) as removed, named "jack:" and the client's
// name. The engine's own clients (by the names the server gave them, JackClientNames) are not
// news, nor are the clients there when the watch first connects; those found on a server that
// came up later (or again) are.
//
// It is a JACK client of its own (no ports, never starting a server) on a thread of its own: no
// server, or the server gone, means another try every few seconds, with one log line when it gets
// a server and one when it loses it. Its client of a server that shut down is never called into
// again (see JackStream). A frozen server can hold any JACK call for good, so the thread is waited
// for a bounded time at destruction and otherwise left behind with what it uses.
//
// Threads: start and the destructor on the owner's thread; the watch thread calls the listener;
// JACK's notification thread only wakes the watch thread; friendlyName from any thread.
class JackServerWatch {
public:
    static constexpr std::uint64_t kRetryIntervalMs = 3000;
    static constexpr std::uint64_t kStopWaitMs = 500;

    JackServerWatch(DeviceNotifications& listener, std::shared_ptr<JackClientNames> ownClients);
    ~JackServerWatch();
    JackServerWatch(const JackServerWatch&) = delete;
    JackServerWatch& operator=(const JackServerWatch&) = delete;

    void start();

    // Any thread: connected to a server now.
    bool connected() const;

    // The client's name for an identifier this watch told.
    std::optional<std::string> friendlyName(const std::string& deviceId) const;

    struct State;  // shared with the watch thread, which may outlive the watch

private:
    std::shared_ptr<State> state;
};

}  // namespace brisant
