// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace brisant {

namespace {

// Builds the logger that the log functions look up by name: setUpEngineLogger collects the sinks,
// gives each its own formatter and registers the finished logger last, so an exception while
// opening the log file leaves an earlier logger in place. reportFailedAssertion goes through the
// same lookup and writes nothing when no logger is registered.
constexpr const char* kPattern = "%^[%Y-%m-%d %H:%M:%S.%e] %v%$";
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kLogFileName = "tarnel_brisant";
constexpr std::size_t kMaxLogFileSize = 10485760;
constexpr std::size_t kRotatedLogFiles = 10;

}  // namespace

void setUpEngineLogger(const std::optional<std::filesystem::path>& logDirectory)
{
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
    if (logDirectory) {
        // Opening a FIFO to append would wait for a reader for good.
        const std::filesystem::path file = *logDirectory / kLogFileName;
        if (const auto status = std::filesystem::status(file); std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            throw std::runtime_error(file.string() + " is not a regular file");
        // Up to ten rotated files stay beside the current one, about 11 x 10 MiB in all; the false
        // keeps appending to an existing file instead of rotating it at start.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kMaxLogFileSize, kRotatedLogFiles, false));
    }

    for (auto& sink : sinks)
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local, kLineEnd));

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // register_logger throws when the name is taken, so the old logger has to go first.
    spdlog::drop(kLoggerName);
    spdlog::register_logger(logger);
}

void reportFailedAssertion(std::string_view condition, std::string_view explanation, std::string_view file, int line)
{
    log::critical("Failed Assertion - {}\n\t{}\n\tin file: {}:{}", condition, explanation, file, line);
}

}  // namespace brisant
