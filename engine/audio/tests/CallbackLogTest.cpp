// SPDX-License-Identifier: GPL-3.0-or-later
// The callback's log lines as the loop writes them: xrun lines throttled to one a second.
#include "audio/CallbackLog.h"

#include "core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brisant {
namespace {

// A device that cannot keep up flags every callback: the log gets the first line at once and then
// one a second with the count left out, also when the burst ends between two writes.
TEST(CallbackLog, XrunLinesAreThrottledToOneASecondWithTheCount)
{
    struct Step {
        int atMs;
        int overflows;
        int underflows;
        std::vector<std::string> written;
    };
    const Step steps[] = {
        {0, 1, 0, {"W|Portaudio stream is overflowing ..."}},
        {20, 200, 3, {"W|Portaudio stream is underflowing ..."}},
        {40, 100, 0, {}},
        {1000, 1, 0, {"W|Portaudio stream is overflowing ... (300 similar lines suppressed)"}},
        {1020, 0, 0, {"W|Portaudio stream is underflowing ... (2 similar lines suppressed)"}},
        {1500, 7, 0, {}},
        {2500, 0, 0, {"W|Portaudio stream is overflowing ... (7 similar lines suppressed)"}},
        {2600, 0, 0, {}},
        {9000, 1, 1, {"W|Portaudio stream is overflowing ...", "W|Portaudio stream is underflowing ..."}},
    };
    testing::LogCapture capture;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = start;
    CallbackLog log([&] { return now; });
    std::string expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        now = start + std::chrono::milliseconds(step.atMs);
        for (int i = 0; i < step.overflows; ++i)
            log.recordInputOverflow();
        for (int i = 0; i < step.underflows; ++i)
            log.recordInputUnderflow();
        log.write();
        for (const std::string& line : step.written)
            expected += line + "\n";
        EXPECT_EQ(capture.text(), expected);
    }
}

}  // namespace
}  // namespace brisant
