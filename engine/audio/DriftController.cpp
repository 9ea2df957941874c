// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/DriftController.h"

#include <algorithm>
#include <cmath>

namespace brisant {

namespace {

// The fill moves by clientRate x (drift + correction) frames per second, so with these gains the
// loop's characteristic equation is s^2 + 2 zeta omega s + omega^2 with omega = 0.1 rad/s and
// zeta = 1: a 300 ppm step in drift peaks at about 50 frames of error and settles within a minute.
constexpr double kOmega = 0.1;
constexpr double kZeta = 1.0;

}  // namespace

DriftController::DriftController(std::size_t windowFrames, double clientRate, double deadBand)
    : windowFrames(std::max<std::size_t>(windowFrames, 1)),
      clientRate(clientRate),
      deadBand(deadBand),
      proportional(2.0 * kZeta * kOmega / clientRate),
      integralGain(kOmega * kOmega / clientRate)
{
}

void DriftController::reset()
{
    restart();
    integral = 0;
    wanted = 0;
    current = 0;
    isEngaged = false;
}

void DriftController::restart()
{
    windowSum = 0;
    windowCount = 0;
    hasAnchor = false;
    anchorFill = 0;
    meanCount = 0;
    meanNext = 0;
    lastDeviation = 0;
}

void DriftController::resume(double raise)
{
    if (!hasAnchor) {
        restart();
        return;
    }
    windowSum = 0;
    windowCount = 0;
    meanCount = 0;
    meanNext = 0;
    anchorFill += raise;
}

void DriftController::update(double fill, std::size_t deviceFrames)
{
    // The correction glides towards what the last window asked for, a little every callback.
    const double step = kMaxStepPerWindow * static_cast<double>(deviceFrames) / static_cast<double>(windowFrames);
    current += std::clamp(wanted - current, -step, step);
    isEngaged = isEngaged || current != 0.0;
    windowSum += fill * static_cast<double>(deviceFrames);
    windowCount += deviceFrames;
    if (windowCount < windowFrames)
        return;
    const double mean = windowSum / static_cast<double>(windowCount);
    windowSum = 0;
    windowCount = 0;
    closeWindow(mean);
}

void DriftController::closeWindow(double mean)
{
    means[meanNext] = mean;
    meanNext = (meanNext + 1) % kMedianWindows;
    meanCount = std::min(meanCount + 1, kMedianWindows);
    std::array<double, kMedianWindows> sorted = means;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(meanCount));
    const double median = meanCount % 2 == 1 ? sorted[meanCount / 2]
                                             : 0.5 * (sorted[meanCount / 2 - 1] + sorted[meanCount / 2]);
    // The level to hold is the median of the first windows too: one late burst right after the
    // start must not set it.
    if (!hasAnchor) {
        if (meanCount < kMedianWindows)
            return;
        hasAnchor = true;
        anchorFill = median;
    }
    lastDeviation = median - anchorFill;

    const double band = isEngaged ? kEngagedDeadBand : deadBand;
    const double error = std::copysign(std::max(0.0, std::fabs(lastDeviation) - band), lastDeviation);
    if (error == 0.0 && !isEngaged)
        return;
    // Beyond the linear range the excess is a burst after a stall, not drift: the integral keeps
    // its estimate.
    double push = proportional * error;
    if (std::fabs(push) < kMaxCorrection)
        integral = std::clamp(integral + integralGain * error, -kMaxCorrection, kMaxCorrection);
    // Gliding back from correction u moves the fill by clientRate u^2 / (2 x the glide rate) on
    // the way: no more than the error.
    const double braking = std::sqrt(2.0 * kMaxStepPerWindow * std::fabs(error) / clientRate);
    push = std::copysign(std::min(std::fabs(push), braking), push);
    wanted = std::clamp(-(push + integral), -kMaxCorrection, kMaxCorrection);
}

}  // namespace brisant
