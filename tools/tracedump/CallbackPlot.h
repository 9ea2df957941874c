// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/TraceRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisant {

// The last callbacks of a "pacallback" ring as a timeline picture: the time between callbacks
// and their duration against the buffer period, the fill of the capture ring, and marks where
// the stream prefilled, dropped input, ran dry or called back late. Single-threaded; works on
// snapshots of the ring files, never on the live mapping.
class CallbackPlot {
public:
    // One callback as drawn.
    struct Point {
        double intervalMs = 0;     // since the previous callback (stream clock where it has one)
        double durationMs = 0;     // wall-clock milliseconds from entry to exit (1 ms resolution)
        double periodMs = 0;       // numFrames at the estimated device rate
        double ageSeconds = 0;     // how long before the newest callback it started
        std::optional<std::uint64_t> captureFill;  // frames in the capture ring after it, when the wssrc ring is known
        bool prefilling = false;   // live playback buffered but below its prefill target
        bool overflow = false;     // the capture ring was full: input frames were dropped
        bool underflow = false;    // live playback ran dry in this callback
        bool late = false;         // more than 1.5 periods after the previous callback
    };

    // The records in ring order from the oldest; records never written are left out. `captureTicks`
    // (the wssrc ring, same order) gives the capture ring's drains; empty when unknown.
    CallbackPlot(const std::vector<PaCallbackRecord>& callbacks, const std::vector<WsSrcRecord>& captureTicks);

    const std::vector<Point>& points() const { return timeline; }
    double sampleRate() const { return rate; }
    std::string svg() const;

private:
    std::vector<Point> timeline;
    double rate = 0;
    double spanSeconds = 0;
};

// The records of a ring file in ring order from the oldest (the one the writer fills next),
// read from a snapshot of the file; empty when the file is missing or shorter than its ring.
template <typename Record>
std::vector<Record> readRingSnapshot(const std::string& path);

// Writes the picture to `outPath`: SVG as it is, PNG through rsvg-convert (librsvg). Returns an
// error text, empty on success.
std::string writePlot(const CallbackPlot& plot, const std::string& outPath);

}  // namespace brisant
