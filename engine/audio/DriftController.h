// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>

namespace brisant {

// Keeps live playback's buffer fill where it settled after prefill while the client's clock and
// the sound card's clock differ slightly. The client paces its stream by its own clock and the
// device consumes by its own, so without correction the fill creeps up or runs dry. The
// controller answers with a relative correction of the converter's ratio
// (ratio = nominal x (1 + correction)); it never drops or repeats samples.
//
// The fill is averaged over windows of a second of audio (so packet and period sawtooth cancel),
// the median of the last five windows rejects a single late burst or stall, and a
// proportional-integral loop (natural frequency 0.1 rad/s, critically damped) sets the correction
// within +-0.5 %, which glides there by at most 300 ppm a second, a little every callback: a pitch
// change of half a cent per second at most, inaudible, the integral settling on the clocks' ratio.
// Until the fill has left a dead band the correction stays exactly 0, so equal nominal rates
// without drift are never touched; once engaged the band narrows and the correction never returns
// to the exact pass-through.
//
// A stream that comes back late after running dry arrives as a burst of everything that was due,
// which leaves the fill far above the level held. That level stays (see resume), and the excess
// drains at up to the bound: the integral, the drift estimate, only learns while the loop is in
// its linear range, so a large excess cannot wind it up, and the correction beyond the drift
// estimate is never more than the glide can take back before the fill is home.
//
// Thread: the audio callback alone (update, restart, reset); plain fields.
class DriftController {
public:
    static constexpr double kMaxCorrection = 0.005;
    static constexpr double kMaxStepPerWindow = 300e-6;
    static constexpr double kEngagedDeadBand = 32.0;
    static constexpr std::size_t kMedianWindows = 5;

    // windowFrames: device frames per window (one second); clientRate: the rate the fill is
    // counted at; deadBand: fill deviation, in client frames, that engages the correction.
    DriftController(std::size_t windowFrames, double clientRate, double deadBand);

    // A new stream: no drift known.
    void reset();
    // Playback (re)started after prefill: the median of the next five windows sets the level to
    // hold; the drift estimate is kept, the clocks have not changed.
    void restart();
    // Playback resumed after prefill, the stream having come back late: the level held stays,
    // raised by raise client frames (the prefill grew by that much); the drift estimate is kept.
    // Before a level is set this is restart.
    void resume(double raise);
    // Once per callback while playing: the fill after the callback (client frames) and the
    // callback's device frames.
    void update(double fill, std::size_t deviceFrames);

    double correction() const { return current; }
    bool engaged() const { return isEngaged; }
    bool anchored() const { return hasAnchor; }
    // The fill held (median of the first five window means after the start), in client frames.
    double anchor() const { return anchorFill; }
    // The median window mean minus the anchor, as last measured.
    double deviation() const { return lastDeviation; }

private:
    void closeWindow(double mean);

    const std::size_t windowFrames;
    const double clientRate;
    const double deadBand;
    const double proportional;
    const double integralGain;

    double windowSum = 0;
    std::size_t windowCount = 0;
    bool hasAnchor = false;
    double anchorFill = 0;
    std::array<double, kMedianWindows> means{};
    std::size_t meanCount = 0;
    std::size_t meanNext = 0;
    double integral = 0;
    double wanted = 0;   // what the last window asked for
    double current = 0;
    double lastDeviation = 0;
    bool isEngaged = false;
};

}  // namespace brisant
