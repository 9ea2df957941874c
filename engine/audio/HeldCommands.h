// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace brisant {

// Playback commands (play, seek, stop) that arrived while a chunk conversion runs: they wait for
// it and then run in the order they came. A client that keeps sending while a long chunk converts
// must grow neither this queue nor the log without end, so at most kMaxCommands wait; later ones
// are refused, counted, and reported at most once a second and once more when the queue empties.
//
// Threads: the loop thread only.
class HeldCommands {
public:
    static constexpr std::size_t kMaxCommands = 256;

    // Keeps command for later, or refuses it when kMaxCommands already wait.
    void hold(std::function<void()> command);
    // Runs the waiting commands in order; commands they hold meanwhile wait for the next release.
    void release();
    // Forgets the waiting commands: whatever they did would be undone by the upload that
    // superseded their conversion (it stops and rewinds).
    void drop();

private:
    void reportRefused();

    std::vector<std::function<void()>> commands;
    std::uint64_t refused = 0;  // since the last warning about them
    std::chrono::steady_clock::time_point lastRefusalWarning{};
};

}  // namespace brisant
