// SPDX-License-Identifier: GPL-3.0-or-later
#include "CallbackPlot.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

// Turns snapshots of the trace rings into a picture of how the audio callbacks ran.
// readRingSnapshot() unrolls a ring file into records from oldest to newest, and the CallbackPlot
// constructor reduces them to one Point per callback plus an estimated device rate. svg() reads
// only those results and draws them through a Canvas, whose single text buffer collects the
// elements in painting order. writePlot() stores that text, and for a PNG hands it to an
// rsvg-convert child process through a temporary file. The two record lists are matched by
// wall-clock start times, so both must come in ring order.
extern char** environ;

namespace brisant {

namespace {

// A callback this much later than its period is late: the device had to wait for it.
constexpr double kLateFactor = 1.5;
constexpr double kMinMarkWidth = 3;
// With the 2% tolerance below, the windows of neighbouring rates do not overlap (44100 reaches up
// to 44982, 48000 down to 47040), so at most one entry can match. A new entry has to keep that
// distance.
constexpr double kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
constexpr double kRateTolerance = 0.02;
constexpr std::size_t kCutLabels = 8;

// The layout is in SVG pixels, with y growing downwards. The plot area is 1200 - 80 - 24 = 1096
// wide; the left margin holds the tick labels, and the gaps between the bands hold the legend and
// the next title.
constexpr int kWidth = 1200;
constexpr int kLeft = 80;
constexpr int kRight = 24;
constexpr int kPlotWidth = kWidth - kLeft - kRight;
struct Band {
    int top;
    int height;
};
constexpr Band kTiming{56, 250};
constexpr Band kFill{356, 170};
constexpr Band kMarks{570, 96};
constexpr int kHeight = kMarks.top + kMarks.height + 40;

// Takes a copy because nth_element reorders its input. An even count gives the upper of the two
// middle values, without averaging: 10, 20, 30, 40 gives 30. No values give 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// A round step for about `count` grid lines up to `top`.
double gridStep(double top, int count)
{
    // The top must be positive for the logarithm; the callers pass at least 0.001. For a top of
    // 250 and 4 lines raw is 62.5 and magnitude 10, so 10, 20, 25 and 50 are too small and the
    // step is 100.
    const double raw = top / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (raw <= factor * magnitude)
            return factor * magnitude;
    // Mathematically raw is below 10 * magnitude, so this is reached only when floating-point
    // rounding defeats the last comparison.
    return 10 * magnitude;
}

// Whole values avoid {:g}, which switches to an exponent from a million on: 2000000 would read
// 2e+06. Other values use it to lose their trailing zeros, so 2.5 stays 2.5.
std::string number(double value)
{
    return std::fabs(value - std::round(value)) < 1e-9 ? fmt::format("{:.0f}", value) : fmt::format("{:g}", value);
}

class Canvas {
public:
    explicit Canvas(std::size_t points) : count(points) {}

    // Callbacks are spaced evenly by index, not by time. Three of them land at 80, 628 and 1176; a
    // single one sits in the middle, which also avoids dividing by zero.
    double x(std::size_t i) const
    {
        return kLeft + (count > 1 ? static_cast<double>(i) * kPlotWidth / static_cast<double>(count - 1) : kPlotWidth / 2.0);
    }

    // Axes, grid and labels of a band whose values run from 0 to top.
    void axes(const Band& band, double top, const std::string& title, const std::string& unit)
    {
        // The title and unit go into the XML unescaped, so they must not contain characters such
        // as & or <.
        text += fmt::format("<text x=\"{}\" y=\"{}\" class=\"title\">{}</text>\n", kLeft, band.top - 10, title);
        const double step = gridStep(top, 4);
        // The small margin keeps the top grid line when repeated addition of the step ends
        // slightly above top.
        for (double value = 0; value <= top * 1.0001; value += step) {
            const double y = yOf(band, value, top);
            text += fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" class=\"grid\"/>\n", kLeft, y,
                                kLeft + kPlotWidth, y);
            // The tick class anchors text at its end, so labels finish 6 px left of the frame;
            // adding 4 to the baseline centres them roughly on the grid line.
            text += fmt::format("<text x=\"{}\" y=\"{:.1f}\" class=\"tick\">{} {}</text>\n", kLeft - 6, y + 4, number(value),
                                unit);
        }
        text += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"frame\"/>\n", kLeft, band.top,
                            kPlotWidth, band.height);
    }

    // The top must be above 0. Clamping is what cuts spikes at the frame: in the timing band with
    // a top of 40, a value of 10 gives 306 - 62.5 = 243.5, while 100 is drawn like 40, at y 56.
    static double yOf(const Band& band, double value, double top)
    {
        const double clamped = std::clamp(value, 0.0, top);
        return band.top + band.height - clamped / top * band.height;
    }

    // A line through the values that exist; a gap where one is missing.
    template <typename Value>
    void line(const Band& band, double top, const std::vector<std::optional<Value>>& values, const char* cssClass)
    {
        std::string points;
        // Emits the run collected so far as its own polyline. Clearing the text afterwards makes
        // the next value start a new line instead of bridging the gap.
        auto flush = [&] {
            if (!points.empty())
                text += fmt::format("<polyline class=\"{}\" points=\"{}\"/>\n", cssClass, points);
            points.clear();
        };
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!values[i]) {
                flush();
                continue;
            }
            points += fmt::format("{:.1f},{:.1f} ", x(i), yOf(band, static_cast<double>(*values[i]), top));
        }
        // The last run has no gap after it to trigger this.
        flush();
    }

    // One row of marks: a band over each run of callbacks with the flag.
    void marks(int row, const char* label, const char* cssClass, const std::vector<bool>& flags)
    {
        // The band is shared by four rows of 24 px, so row must be 0 to 3; a fifth kind of mark
        // needs this divisor changed.
        const int rowHeight = kMarks.height / 4;
        const int top = kMarks.top + row * rowHeight;
        text += fmt::format("<text x=\"{}\" y=\"{}\" class=\"tick\">{}</text>\n", kLeft - 6, top + rowHeight / 2 + 4, label);
        text += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" class=\"grid\"/>\n", kLeft, top + rowHeight,
                            kLeft + kPlotWidth, top + rowHeight);
        // Half the distance between two callbacks on each side makes a run cover its callbacks'
        // full slots. A lone callback has no spacing, so it gets a fixed 2 px per side.
        const double half = count > 1 ? 0.5 * kPlotWidth / static_cast<double>(count - 1) : 2;
        for (std::size_t i = 0; i < flags.size(); ++i) {
            if (!flags[i])
                continue;
            std::size_t end = i;
            while (end + 1 < flags.size() && flags[end + 1])
                ++end;
            // At least 3 px, so that one callback among 2048 stays visible.
            double left = x(i) - half;
            double width = x(end) + half - left;
            if (width < kMinMarkWidth) {
                // Moves the left edge by half of the missing width so that the mark stays centred.
                // One callback among 2048 is about 0.54 px wide, so left moves back by about 1.23
                // px.
                left += (width - kMinMarkWidth) / 2;
                width = kMinMarkWidth;
            }
            text += fmt::format("<rect class=\"{}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\"/>\n", cssClass, left,
                                top + 3, width, rowHeight - 6);
            // The loop's increment then continues behind the run, so each run gives one rectangle.
            i = end;
        }
    }

    // Public because svg() appends its own elements between the canvas calls. Later text is
    // painted over earlier text.
    std::string text;

private:
    std::size_t count;
};

// Either field being nonzero is enough, so a record with a start time but no frames still counts.
bool written(const PaCallbackRecord& record)
{
    return record.timeRealStart != 0 || record.numFrames != 0;
}

}  // namespace

// The rate and the typical interval come first because each point's period depends on them. With
// no written record the constructor returns early and leaves the timeline empty, which callers can
// see from points().
CallbackPlot::CallbackPlot(const std::vector<PaCallbackRecord>& allCallbacks, const std::vector<WsSrcRecord>& captureTicks)
{
    std::vector<PaCallbackRecord> callbacks;
    std::copy_if(allCallbacks.begin(), allCallbacks.end(), std::back_inserter(callbacks), written);
    if (callbacks.empty())
        return;

    // The device rate from the stream clock: the frames over the time they took, across the
    // whole window. A loaded machine's clocks drift by up to a percent against each other, so a
    // measure that close to a standard rate is taken as that rate.
    double frames = 0;
    double elapsed = 0;
    // The time between two callbacks is covered by the frames of the earlier one, so those are
    // counted. A step without a usable clock drops its frames and its time together, which keeps
    // the quotient right: 100 steps of 512 frames over 1.0667 s give about 48000 Hz.
    for (std::size_t i = 1; i < callbacks.size(); ++i) {
        const double step = callbacks[i].paTimeAdc - callbacks[i - 1].paTimeAdc;
        if (callbacks[i - 1].paTimeAdc > 0 && step > 0) {
            frames += static_cast<double>(callbacks[i - 1].numFrames);
            elapsed += step;
        }
    }
    rate = elapsed > 0 ? frames / elapsed : 0;
    // A measured 47500 is within 960 of 48000 and becomes 48000. A rate of 0, meaning no usable
    // clock, is near no entry and stays 0.
    for (const double standard : kStandardRates)
        if (std::fabs(rate - standard) <= kRateTolerance * standard)
            rate = standard;
    std::vector<double> wallIntervals;
    for (std::size_t i = 1; i < callbacks.size(); ++i)
        wallIntervals.push_back(static_cast<double>(callbacks[i].timeRealStart - callbacks[i - 1].timeRealStart));
    // Stands in for the period when the rate is unknown. The median keeps a few long stalls from
    // stretching it; a single callback has no interval and gives 0.
    const double typicalInterval = median(wallIntervals);

    // An unwritten tick has time 0 and would pass the comparison with the callback times below,
    // making the fill look known without any real drain.
    std::vector<WsSrcRecord> ticks;
    std::copy_if(captureTicks.begin(), captureTicks.end(), std::back_inserter(ticks),
                 [](const WsSrcRecord& tick) { return tick.timeRealStart != 0; });
    // Each capture tick drains the ring, so the fill after a callback is what the ring accepted
    // since the last tick before it. Without ticks covering the callback the fill is unknown.
    std::size_t nextTick = 0;
    std::uint64_t fill = 0;
    bool fillKnown = false;

    timeline.reserve(callbacks.size());
    for (std::size_t i = 0; i < callbacks.size(); ++i) {
        const PaCallbackRecord& r = callbacks[i];
        Point point;
        // An end before the start counts as 0 instead of giving a negative duration.
        point.durationMs = static_cast<double>(std::max<std::int64_t>(0, r.timeRealEnd - r.timeRealStart));
        // For example, 480 frames at 48000 Hz make a period of 10 ms.
        point.periodMs = rate > 0 ? static_cast<double>(r.numFrames) / rate * 1000.0 : typicalInterval;
        // The first callback has no predecessor, so its interval stays 0 and it is never marked
        // late or as an underflow.
        if (i > 0) {
            const PaCallbackRecord& previous = callbacks[i - 1];
            const double streamElapsed = r.paTimeCur - previous.paTimeCur;
            point.intervalMs = previous.paTimeCur > 0 && streamElapsed > 0
                                   ? streamElapsed * 1000.0
                                   : static_cast<double>(r.timeRealStart - previous.timeRealStart);
            // The interval is measured against the previous callback's period, since that buffer
            // had to last until now. timeline.back() is still that previous point because the
            // current one is appended at the end of the loop. After a 10 ms period, 16 ms is late
            // and 15 ms is not.
            point.late = point.periodMs > 0 && point.intervalMs > kLateFactor * timeline.back().periodMs;
            // Live audio was buffered, and this callback used it up before its period was full.
            point.underflow = previous.liveFill > 0 && r.OOLive < r.numFrames && r.liveFill == 0 && r.isPrefilling == 0;
        }
        // Both lists are in time order, so nextTick only moves forward. With ticks at 100 and 120
        // and callbacks at 105, 115 and 125 that each add 480 frames, the fill reads 480, 960,
        // 480. A tick at the same millisecond counts as earlier.
        while (nextTick < ticks.size() && ticks[nextTick].timeRealStart <= r.timeRealStart) {
            fill = 0;
            fillKnown = true;
            ++nextTick;
        }
        // The sum also runs before the first tick, but it is not stored then because the starting
        // level is unknown.
        fill += r.IIWs;
        if (fillKnown)
            point.captureFill = fill;
        point.prefilling = r.isPrefilling != 0;
        point.overflow = r.IIWs < r.IORbc;
        timeline.push_back(point);
    }
    for (std::size_t i = 0; i < callbacks.size(); ++i)
        timeline[i].ageSeconds = static_cast<double>(callbacks.back().timeRealStart - callbacks[i].timeRealStart) / 1000.0;
    // Runs to the end of the newest callback, while the ages above run from start to start and
    // reach 0 at the newest.
    spanSeconds = static_cast<double>(callbacks.back().timeRealEnd - callbacks.front().timeRealStart) / 1000.0;
}

// Builds the whole document on each call and changes no member. An empty timeline still yields the
// axes and titles.
std::string CallbackPlot::svg() const
{
    Canvas canvas(timeline.size());
    std::string& out = canvas.text;
    out += fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n",
                       kWidth, kHeight);
    // These class names are the ones passed to line() and marks(), so renaming one means changing
    // both places.
    out += "<style>\n"
           "text { font-family: 'DejaVu Sans', sans-serif; font-size: 12px; fill: #222; }\n"
           ".title { font-size: 14px; font-weight: bold; }\n"
           ".tick { text-anchor: end; font-size: 11px; fill: #555; }\n"
           ".cut { font-size: 11px; fill: #1f77b4; }\n"
           ".grid { stroke: #ddd; stroke-width: 1; }\n"
           ".frame { fill: none; stroke: #888; stroke-width: 1; }\n"
           ".interval { fill: none; stroke: #1f77b4; stroke-width: 1.2; }\n"
           ".duration { fill: none; stroke: #ff7f0e; stroke-width: 1.2; }\n"
           ".period { fill: none; stroke: #2ca02c; stroke-width: 1.5; stroke-dasharray: 6 4; }\n"
           ".fill { fill: none; stroke: #9467bd; stroke-width: 1.2; }\n"
           ".prefilling { fill: #bbbbbb; }\n.overflow { fill: #d62728; }\n.underflow { fill: #e377c2; }\n"
           ".late { fill: #ff7f0e; }\n"
           "</style>\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += fmt::format("<text x=\"{}\" y=\"24\" class=\"title\">pacallback: the last {} callbacks over {:.2f} s{}</text>\n",
                       kLeft, timeline.size(), spanSeconds,
                       rate > 0 ? fmt::format(", device rate {:.0f} Hz", rate) : std::string());

    // Optional values become gaps in line(). Only the first interval and unknown fills are ever
    // missing.
    std::vector<std::optional<double>> interval, duration, period;
    std::vector<std::optional<std::uint64_t>> fill;
    std::vector<bool> prefilling, overflow, underflow, late;
    // Starting at 1 keeps the axis top above zero, which gridStep() and yOf() need.
    double timingTop = 1;
    std::uint64_t fillTop = 0;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const Point& p = timeline[i];
        interval.push_back(i > 0 ? std::optional<double>(p.intervalMs) : std::nullopt);
        duration.push_back(p.durationMs);
        period.push_back(p.periodMs);
        fill.push_back(p.captureFill);
        prefilling.push_back(p.prefilling);
        overflow.push_back(p.overflow);
        underflow.push_back(p.underflow);
        late.push_back(p.late);
        // Durations raise the top without a limit, so they are never cut; only intervals are.
        timingTop = std::max({timingTop, p.periodMs * 2, p.durationMs});
        fillTop = std::max(fillTop, p.captureFill.value_or(0));
    }
    // Spikes beyond four periods are cut at the top: the marks below still show them.
    double periodMax = 0;
    for (const Point& p : timeline)
        periodMax = std::max(periodMax, p.periodMs);
    double intervalMax = 0;
    for (const auto& value : interval)
        intervalMax = std::max(intervalMax, value.value_or(0));
    // With a 10 ms period and a 200 ms spike this takes min(200, 40), so the axis ends at 40 and
    // the spike is cut.
    timingTop = std::max(timingTop, std::min(intervalMax, periodMax > 0 ? periodMax * 4 : intervalMax));
    // Rounds up to whole grid steps so that the last grid line meets the frame: 55 has a step of
    // 20 and becomes 60. The result is at most four steps, so axes() arrives at the same step
    // again.
    timingTop = gridStep(timingTop, 4) * std::ceil(timingTop / gridStep(timingTop, 4));

    canvas.axes(kTiming, timingTop, "callback timing: interval since the previous callback, duration, period", "ms");
    canvas.line(kTiming, timingTop, period, "period");
    canvas.line(kTiming, timingTop, interval, "interval");
    canvas.line(kTiming, timingTop, duration, "duration");
    // The cut spikes keep their value as a label, the longest ones first.
    std::vector<std::size_t> cut;
    // A missing interval counts as 0 and never exceeds the top, so the dereferences below only
    // meet existing values.
    for (std::size_t i = 0; i < interval.size(); ++i)
        if (interval[i].value_or(0) > timingTop)
            cut.push_back(i);
    std::sort(cut.begin(), cut.end(), [&](std::size_t a, std::size_t b) { return *interval[a] > *interval[b]; });
    cut.resize(std::min<std::size_t>(cut.size(), kCutLabels));
    for (const std::size_t i : cut)
        out += fmt::format("<text x=\"{:.1f}\" y=\"{}\" class=\"cut\">{:.0f} ms</text>\n", canvas.x(i) + 3, kTiming.top + 12,
                           *interval[i]);
    const int legendY = kTiming.top + kTiming.height + 18;
    out += fmt::format("<text x=\"{}\" y=\"{}\"><tspan fill=\"#1f77b4\">&#8212; interval</tspan>  "
                       "<tspan fill=\"#ff7f0e\">&#8212; duration (1 ms steps)</tspan>  "
                       "<tspan fill=\"#2ca02c\">- - period</tspan></text>\n",
                       kLeft, legendY);

    // At least 1, so that an empty or unknown ring still has an axis. A highest fill of 1900 gives
    // a step of 500 and an axis up to 2000.
    const double fillScale = static_cast<double>(std::max<std::uint64_t>(fillTop, 1));
    const double fillAxisTop = gridStep(fillScale, 4) * std::ceil(fillScale / gridStep(fillScale, 4));
    canvas.axes(kFill, fillAxisTop, "capture ring fill after each callback, frames (drained by every 20 ms capture message)", "");
    if (std::any_of(fill.begin(), fill.end(), [](const auto& value) { return value.has_value(); }))
        canvas.line(kFill, fillAxisTop, fill, "fill");
    else
        out += fmt::format("<text x=\"{}\" y=\"{}\">no wssrc ring: the fill is unknown</text>\n", kLeft + 12,
                           kFill.top + kFill.height / 2);

    out += fmt::format("<text x=\"{}\" y=\"{}\" class=\"title\">marks</text>\n", kLeft, kMarks.top - 10);
    canvas.marks(0, "prefilling", "prefilling", prefilling);
    canvas.marks(1, "overflow", "overflow", overflow);
    canvas.marks(2, "underflow", "underflow", underflow);
    canvas.marks(3, "late", "late", late);
    // The time axis: seconds before the newest callback, at the first callback of each step.
    const double step = gridStep(std::max(spanSeconds, 0.001), 8);
    // Starts at the largest multiple of the step within the oldest age and counts down. For 21 s
    // the step is 5, so the labels are -20, -15, -10, -5 and 0 s.
    double nextAge = step * std::floor(timeline.empty() ? 0 : timeline.front().ageSeconds / step);
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        if (timeline[i].ageSeconds > nextAge)
            continue;
        const double x = canvas.x(i);
        out += fmt::format("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" class=\"grid\"/>\n", x, kMarks.top + kMarks.height,
                           kMarks.top + kMarks.height + 5);
        // Labels at the plot's edges stay inside the picture.
        const char* anchor = x > kLeft + kPlotWidth - 20 ? "end" : x < kLeft + 20 ? "start" : "middle";
        // Comparing with half a step absorbs the rounding left by the subtractions, so the last
        // label reads 0 s and not -0 s.
        out += fmt::format("<text x=\"{:.1f}\" y=\"{}\" style=\"text-anchor: {}\">{}</text>\n", x, kHeight - 18, anchor,
                           nextAge < step / 2 ? std::string("0 s") : fmt::format("-{} s", number(nextAge)));
        nextAge -= step;
    }
    out += "</svg>\n";
    return out;
}

template <typename Record>
std::vector<Record> readRingSnapshot(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that cannot be opened yields no bytes and ends here too. The check must precede both
    // memcpy calls, which read at offsets up to the index and the last record.
    if (bytes.size() < traceFileSize(sizeof(Record)))
        return {};
    std::uint64_t next = 0;
    std::memcpy(&next, bytes.data() + traceIndexOffset(sizeof(Record)), sizeof(next));
    // The slot written next holds the oldest record. Masking keeps a damaged index in range and
    // wraps the loop below: from 5 it runs up to the mask, then 0 to 4.
    next &= kTraceIndexMask;
    std::vector<Record> records(kTraceRecordCount);
    for (std::size_t i = 0; i < kTraceRecordCount; ++i)
        std::memcpy(&records[i], bytes.data() + ((next + i) & kTraceIndexMask) * sizeof(Record), sizeof(Record));
    return records;
}

// The template's body is only in this file, so each record type used elsewhere needs its own
// instantiation here.
template std::vector<PaCallbackRecord> readRingSnapshot<PaCallbackRecord>(const std::string&);
template std::vector<WsSrcRecord> readRingSnapshot<WsSrcRecord>(const std::string&);

std::string writePlot(const CallbackPlot& plot, const std::string& outPath)
{
    const bool png = outPath.size() > 4 && outPath.compare(outPath.size() - 4, 4, ".png") == 0;
    // The PNG's intermediate SVG lies beside the output: a.png uses a.png.svg.tmp. The block below
    // closes it before the converter reads it.
    const std::string svgPath = png ? outPath + ".svg.tmp" : outPath;
    {
        std::ofstream file(svgPath, std::ios::binary | std::ios::trunc);
        file << plot.svg();
        // Flushing brings out write errors still held in the buffer, and a file that failed to
        // open fails here as well.
        if (!file.flush())
            return fmt::format("Cannot write {}: {}", svgPath, std::strerror(errno));
    }
    if (!png)
        return {};

    // Started with an argument vector, never through a shell: the paths are the user's.
    const char* const argv[] = {"rsvg-convert", "--format=png", "--output", outPath.c_str(), svgPath.c_str(), nullptr};
    pid_t child = 0;
    // Returns the error number itself instead of setting errno, hence strerror(rc) below. The
    // temporary file has to survive until waitpid() is done, and is then removed whether the
    // conversion worked or not.
    const int rc = posix_spawnp(&child, "rsvg-convert", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    int status = 0;
    const bool ran = rc == 0 && waitpid(child, &status, 0) == child;
    std::remove(svgPath.c_str());
    if (rc != 0)
        return fmt::format("Cannot run rsvg-convert for the PNG (Debian package librsvg2-bin): {}", std::strerror(rc));
    // The exit status is meaningful only after a normal exit, so a child ended by a signal is
    // caught first.
    if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fmt::format("rsvg-convert could not write {}", outPath);
    return {};
}

}  // namespace brisant
