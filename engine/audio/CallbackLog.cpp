// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/CallbackLog.h"

#include "core/Log.h"

namespace brisant {

namespace {

constexpr const char* kOverflowWarning = "Portaudio stream is overflowing ...";
constexpr const char* kUnderflowWarning = "Portaudio stream is underflowing ...";

}  // namespace

std::atomic<std::uint64_t> CallbackLog::missingUserData{0};
std::atomic<const char*> CallbackLog::missingUserDataFile{""};
std::atomic<int> CallbackLog::missingUserDataLine{0};

void CallbackLog::recordMissingUserData(const char* file, int line)
{
    // The location is stored before the count's release increment, so a write that sees the count
    // also sees a location.
    missingUserDataFile.store(file, std::memory_order_relaxed);
    missingUserDataLine.store(line, std::memory_order_relaxed);
    missingUserData.fetch_add(1, std::memory_order_release);
}

void CallbackLog::write()
{
    // The exchange reads and clears the count in one step, so a call recorded during the loop is
    // kept for the next write.
    for (std::uint64_t n = missingUserData.exchange(0, std::memory_order_acquire); n > 0; --n)
        reportFailedAssertion("instance != nullptr", "userData in cb mustn't be NULL",
                              missingUserDataFile.load(std::memory_order_relaxed),
                              missingUserDataLine.load(std::memory_order_relaxed));

    // Fixed before the loop: entries recorded from here on wait for the next write.
    const std::uint64_t end = writeIndex.load(std::memory_order_acquire);
    for (std::uint64_t at = readIndex.load(std::memory_order_relaxed); at != end; ++at) {
        // The indices only grow and the mask picks the slot: index 300 & 255 is slot 44.
        const Entry entry = entries[at & (kCapacity - 1)];
        switch (entry.kind) {
        case Kind::InputOverflow: overflowLog.at(spdlog::level::warn, kOverflowWarning); break;
        case Kind::InputUnderflow: underflowLog.at(spdlog::level::warn, kUnderflowWarning); break;
        case Kind::ChunkEnded: log::info("Chunk Playback Ended at {}", entry.value); break;
        case Kind::ChunkTail: log::trace("  Get {} frames, Current latency: {}", entry.value, entry.seconds); break;
        }
    }
    // Hands the slots back only after every entry has been read; the release pairs with the
    // acquire in record, which until then still counts them as occupied.
    readIndex.store(end, std::memory_order_release);
    overflowLog.flush(spdlog::level::warn, kOverflowWarning);
    underflowLog.flush(spdlog::level::warn, kUnderflowWarning);
    // Clearing the count as it is read reports each lost line once.
    if (const std::uint64_t dropped = lost.exchange(0, std::memory_order_relaxed); dropped > 0)
        log::warn("{} log lines of the audio callback were lost: the loop did not keep up", dropped);
}

}  // namespace brisant
