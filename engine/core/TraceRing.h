// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/TraceRecords.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace brisant {

struct TraceRingMapping;

// One memory-mapped trace ring. One writer thread per ring; readers are other processes.
struct TraceRing {
    std::uint8_t* base = nullptr;           // null when the ring could not be created
    std::size_t recordSize = 0;
    TraceRingMapping* mapping = nullptr;    // keeps the file and the view alive for the process's life
};

// Creates the process-wide ring of that file (once) in traceRingFolder, its pages present and
// locked in memory (a refused lock is logged once and the ring works without it), and returns
// it; its base stays null on any failure.
TraceRing& openTraceRing(const char* fileName, std::size_t recordSize);

// The folder of the rings: $XDG_RUNTIME_DIR when it names a directory by an absolute path, else
// /dev/shm; both are tmpfs, so the rings never wait for a disk.
std::string traceRingFolder();

// Full path of a ring file in traceRingFolder. The engine and tracedump agree on it.
std::string traceRingPath(const char* fileName);

// Milliseconds since 1970-01-01 UTC, the clock of every time field of the records.
std::int64_t traceNowMs();

// Pointer to the record the writer fills next, or null when the ring is off.
void* beginRecord(TraceRing& ring);
void commitRecord(TraceRing& ring);

template <typename Record>
Record* beginRecordAs(TraceRing& ring)
{
    return static_cast<Record*>(beginRecord(ring));
}

}  // namespace brisant
