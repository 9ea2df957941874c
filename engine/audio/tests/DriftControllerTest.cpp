// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/DriftController.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brisant {
namespace {

// Runs the drift controller in a closed loop against a simulated buffer, so minutes of playback
// pass without a device or a clock. Each simulated second feeds the measured fill to the
// controller, whose correction then moves the fill for the next measurement. The tests vary drift,
// duration and disturbance.
constexpr double kRate = 44100;

// A buffer whose fill moves by rate x (drift + correction) frames per second, measured once a
// second; disturbance(second) adds to what the controller sees in that window.
struct Model {
    DriftController controller{44100, kRate, 256};
    double fill = 2000;
    double largestStep = 0;

    template <typename Disturbance>
    void run(double drift, int seconds, Disturbance disturbance)
    {
        for (int second = 0; second < seconds; ++second) {
            const double before = controller.correction();
            controller.update(fill + disturbance(second), 44100);
            largestStep = std::max(largestStep, std::fabs(controller.correction() - before));
            // Moved after the update, so a new correction first shows in the next window.
            // Uncorrected, a drift of 300e-6 adds 13.23 frames here; a correction of -300e-6 holds
            // the fill still.
            fill += kRate * (drift + controller.correction());
        }
    }
    void run(double drift, int seconds) { run(drift, seconds, [](int) { return 0.0; }); }
};

TEST(DriftController, StaysExactlyOffWithoutDriftDespiteNoiseAndASingleStall)
{
    Model model;
    model.run(0.0, 600, [](int second) {
        // Only the measurement drops: without drift or correction the fill itself stays at 2000,
        // so the controller sees 0 for this window.
        if (second == 100 || second == 300)
            return -2000.0;  // one window after a long stall
        return 100.0 * std::sin(second * 1.7);
    });
    EXPECT_FALSE(model.controller.engaged());
    EXPECT_EQ(model.controller.correction(), 0.0);
}

TEST(DriftController, ConvergesOnTheDriftAndKeepsTheFillNearItsAnchor)
{
    for (const double drift : {300e-6, -300e-6, 2000e-6}) {
        SCOPED_TRACE(drift);
        Model model;
        model.run(drift, 1200);
        EXPECT_TRUE(model.controller.engaged());
        EXPECT_NEAR(model.controller.correction(), -drift, 1e-6);
        EXPECT_NEAR(model.controller.deviation(), 0.0, DriftController::kEngagedDeadBand + 1);
        EXPECT_LE(model.largestStep, DriftController::kMaxStepPerWindow + 1e-12);
    }
}

TEST(DriftController, NeverCorrectsBeyondTheBound)
{
    Model model;
    model.run(0.02, 300);
    EXPECT_EQ(model.controller.correction(), -DriftController::kMaxCorrection);
    EXPECT_LE(model.largestStep, DriftController::kMaxStepPerWindow + 1e-12);
}

TEST(DriftController, RestartKeepsTheDriftEstimateAndResetForgetsIt)
{
    Model model;
    model.run(300e-6, 900);
    const double learnt = model.controller.correction();
    model.controller.restart();
    EXPECT_FALSE(model.controller.anchored());
    EXPECT_EQ(model.controller.correction(), learnt);
    model.fill = 5000;  // the level after a new prefill becomes the anchor
    // Four windows leave the anchor unset and the fifth sets it. The kept correction holds the
    // fill near 5000 meanwhile; starting from zero, the drift could raise it by about 53 frames
    // before the fifth measurement.
    model.run(300e-6, 4);
    EXPECT_FALSE(model.controller.anchored());
    model.run(300e-6, 1);
    EXPECT_NEAR(model.controller.anchor(), 5000, 5);
    model.controller.reset();
    EXPECT_EQ(model.controller.correction(), 0.0);
    EXPECT_FALSE(model.controller.engaged());
}

}  // namespace
}  // namespace brisant
