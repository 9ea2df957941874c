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

// Creates the process-wide ring of that file (once) in the user's application-data folder and
// returns it; its base stays null on any failure.
TraceRing& openTraceRing(const char* fileName, std::size_t recordSize);

// Full path of a ring file: the user's application-data folder joined with the file name (the
// file name alone when that folder cannot be determined). The engine and tracedump agree on it.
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
