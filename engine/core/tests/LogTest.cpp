// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace brisant {
namespace {

// Checks the engine's logging from its real output: the bytes of a log file in a folder made new
// for the test, or the lines a LogCapture collects in memory. The logger is found by name in
// spdlog's registry, which the whole process shares, so the file tests drop it themselves and
// LogCapture puts the earlier one back.
std::filesystem::path freshDirectory(const std::string& name)
{
    auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(EngineLogger, WritesTimestampedCrLfLinesToTheLogFile)
{
    const auto dir = freshDirectory("brisant-log-test");
    setUpEngineLogger(dir);
    log::info("first {}", 1);
    log::err("second");
    // From here on no logger is registered, so the next call must leave nothing in the file;
    // regex_match covers the whole content and would fail on an extra line.
    spdlog::drop(kLoggerName);
    log::info("dropped without a logger");

    std::ifstream in(dir / "tarnel_brisant", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::regex expected(
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] first 1\r\n"
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] second\r\n");
    EXPECT_TRUE(std::regex_match(content.str(), expected)) << content.str();
    std::filesystem::remove_all(dir);
}

TEST(EngineLogger, ThrowsWhenTheLogFileCannotBeOpened)
{
    const auto dir = freshDirectory("brisant-log-test-blocked");
    // A folder under the log file's name makes opening the file fail, whatever rights the test
    // runs with.
    std::filesystem::create_directory(dir / "tarnel_brisant");
    spdlog::drop(kLoggerName);
    EXPECT_ANY_THROW(setUpEngineLogger(dir));
    EXPECT_EQ(spdlog::get(kLoggerName), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(EngineLogger, ReportsAFailedAssertionAtCriticalLevelAndContinues)
{
    testing::LogCapture capture;
    int reached = 0;
    // The expected text finds this line as __LINE__ - 5, so the 5 must change with the number of
    // lines between them.
    BRISANT_ASSERT(reached > 0, "callback ran twice");
    reached = 1;
    BRISANT_ASSERT(reached > 0, "not reported");
    EXPECT_EQ(capture.text(),
              std::string("C|Failed Assertion - reached > 0\n\tcallback ran twice\n\tin file: ") + __FILE__ + ":" +
                  std::to_string(__LINE__ - 5) + "\n");
}

// A peer that repeats a bad message thousands of times a second must not push the earlier log
// out of the rotation.
TEST(EngineLogger, ThrottledLinesKeepTheFirstThenOneASecondWithTheCountLeftOut)
{
    testing::LogCapture capture;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    LogThrottle throttle([&] { return now; });
    const auto logAt = [&](std::chrono::milliseconds offset, int count, int value) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + offset;
        for (int i = 0; i < count; ++i)
            throttle.at(spdlog::level::err, "Unknown message type: {}", value);
    };
    // Of the first 1000 calls one is logged and 999 are held back; the 5 at 999 ms make it 1004,
    // which the first call at 1000 ms reports. Its two followers are the 2 reported at 5000 ms.
    logAt(std::chrono::milliseconds(0), 1000, 9);
    logAt(std::chrono::milliseconds(999), 5, 10);
    logAt(std::chrono::milliseconds(1000), 3, 11);
    logAt(std::chrono::milliseconds(5000), 1, 12);
    EXPECT_EQ(capture.text(),
              "E|Unknown message type: 9\n"
              "E|Unknown message type: 11 (1004 similar lines suppressed)\n"
              "E|Unknown message type: 12 (2 similar lines suppressed)\n");
}

}  // namespace
}  // namespace brisant
