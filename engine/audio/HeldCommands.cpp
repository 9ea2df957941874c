// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/HeldCommands.h"

#include "core/Log.h"

namespace brisant {

// Queues commands up to a fixed limit, then runs or discards them together. With 256 waiting, the
// next is refused and only counted; the count goes to the log at most once a second from here, and
// again on release or drop.
void HeldCommands::hold(std::function<void()> command)
{
    if (commands.size() < kMaxCommands) {
        commands.push_back(std::move(command));
        return;
    }
    ++refused;
    if (std::chrono::steady_clock::now() - lastRefusalWarning >= std::chrono::seconds(1))
        reportRefused();
}

void HeldCommands::release()
{
    reportRefused();
    std::vector<std::function<void()>> waiting;
    // Swapping first leaves the member empty, so a command that calls hold while running appends
    // to the new queue and cannot disturb this loop.
    waiting.swap(commands);
    for (auto& command : waiting)
        command();
}

void HeldCommands::drop()
{
    if (!commands.empty())
        log::info("Dropped {} playback commands that waited for a superseded conversion", commands.size());
    commands.clear();
    reportRefused();
}

void HeldCommands::reportRefused()
{
    if (refused == 0)
        return;
    log::warn("Refused {} playback commands: {} already waited for a chunk conversion", refused, kMaxCommands);
    lastRefusalWarning = std::chrono::steady_clock::now();
    // Each warning covers only the refusals since the one before.
    refused = 0;
}

}  // namespace brisant
