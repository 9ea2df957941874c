// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/UvHandle.h"

#include <uv.h>

namespace brisant {

class HostLink;

// The plugin host process Brisant4: finds it next to the engine (or shows the error box once),
// spawns it with the link's endpoint in its environment, restarts it on request, and reaps it.
// The engine never restarts a crashed host by itself.
//
// Threads: loop thread only (the loop it is given, whose thread constructs and destroys it).
class HostProcess {
public:
    HostProcess(uv_loop_t& loop, HostLink& link);
    // Reaps a host that end() asked to go; kills it when it ignores the request.
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void spawn();
    // Ends the host, and starts a new one when restart is set.
    void restart(bool restart);
    // Asks the host to go for good, at shutdown: the loop will not see its exit.
    void end();
    bool isRunning() const { return running; }

private:
    void onExit();
    void onClosed();
    void reap();

    uv_loop_t* loop;
    HostLink& link;
    bool running = false;
    bool restartOnExit = false;
    bool endRequested = false;
    UvHandle<uv_process_t> process;  // the current host's handle (running or closing)
    uv_process_options_t spawnOptions{};
};

}  // namespace brisant
