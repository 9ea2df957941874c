// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/Log.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brisant {

// The log lines of the real-time callback. The callback only records what happened, in a fixed
// ring of small entries (no lock, no allocation, no system call); the loop thread writes the lines
// later with their usual texts and levels, in the order they were recorded.
//
// Threads: the record operations run on the audio callback thread (the one producer), write on
// the loop thread (the one consumer). recordMissingUserData may run on any thread.
//
// An xrun can come with every callback (a device or server that cannot keep up): the overflow and
// underflow lines are throttled, the first written at once, then at most one a second with the
// count left out.
class CallbackLog {
public:
    explicit CallbackLog(LogThrottle::Clock clock = &std::chrono::steady_clock::now)
        : overflowLog(clock), underflowLog(std::move(clock))
    {
    }

    // Audio callback thread.
    void recordInputOverflow() { record({Kind::InputOverflow, 0, 0.0}); }
    void recordInputUnderflow() { record({Kind::InputUnderflow, 0, 0.0}); }
    void recordChunkEnded(std::int32_t endFrame) { record({Kind::ChunkEnded, endFrame, 0.0}); }
    void recordChunkTail(std::uint64_t frames, double latencySeconds)
    {
        record({Kind::ChunkTail, static_cast<std::int64_t>(frames), latencySeconds});
    }
    // A callback called without its service has nowhere to record but here, for every service.
    static void recordMissingUserData(const char* file, int line);

    // Loop thread: writes every line recorded since the last call.
    void write();

private:
    enum class Kind : std::uint8_t { InputOverflow, InputUnderflow, ChunkEnded, ChunkTail };
    struct Entry {
        Kind kind;
        std::int64_t value;
        double seconds;
    };
    // A power of two; 20 ms of callbacks at 32 frames record at most a few entries each.
    static constexpr std::uint64_t kCapacity = 256;

    void record(const Entry& entry)
    {
        const std::uint64_t at = writeIndex.load(std::memory_order_relaxed);
        if (at - readIndex.load(std::memory_order_acquire) >= kCapacity) {
            lost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        entries[at & (kCapacity - 1)] = entry;
        writeIndex.store(at + 1, std::memory_order_release);
    }

    std::array<Entry, kCapacity> entries{};
    std::atomic<std::uint64_t> writeIndex{0};  // written by the callback only
    std::atomic<std::uint64_t> readIndex{0};   // written by the loop only
    std::atomic<std::uint64_t> lost{0};
    LogThrottle overflowLog;   // loop thread
    LogThrottle underflowLog;  // loop thread

    static std::atomic<std::uint64_t> missingUserData;
    static std::atomic<const char*> missingUserDataFile;
    static std::atomic<int> missingUserDataLine;
};

}  // namespace brisant
