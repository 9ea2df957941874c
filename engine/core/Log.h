// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace brisant {

inline constexpr const char* kLoggerName = "Brisant";

// Every call site looks the engine logger up by name; before set-up (or after a failed
// set-up) the message is dropped.
namespace log {

template <typename... Args>
void at(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args)
{
    if (auto logger = spdlog::get(kLoggerName))
        logger->log(level, format, std::forward<Args>(args)...);
}

template <typename... Args>
void trace(spdlog::format_string_t<Args...> format, Args&&... args) { at(spdlog::level::trace, format, std::forward<Args>(args)...); }
template <typename... Args>
void debug(spdlog::format_string_t<Args...> format, Args&&... args) { at(spdlog::level::debug, format, std::forward<Args>(args)...); }
template <typename... Args>
void info(spdlog::format_string_t<Args...> format, Args&&... args) { at(spdlog::level::info, format, std::forward<Args>(args)...); }
template <typename... Args>
void warn(spdlog::format_string_t<Args...> format, Args&&... args) { at(spdlog::level::warn, format, std::forward<Args>(args)...); }
template <typename... Args>
void err(spdlog::format_string_t<Args...> format, Args&&... args) { at(spdlog::level::err, format, std::forward<Args>(args)...); }
template <typename... Args>
void critical(spdlog::format_string_t<Args...> format, Args&&... args) { at(spdlog::level::critical, format, std::forward<Args>(args)...); }

}  // namespace log

// One kind of log line that outside input can repeat at will (a client's unknown messages, every
// send to a socket that is behind): the first line is written as it is, then at most one a
// second, and a written line that follows left-out ones says how many. Used by one thread.
class LogThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit LogThrottle(Clock clock = &std::chrono::steady_clock::now) : clock(std::move(clock)) {}

    template <typename... Args>
    void at(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args)
    {
        const auto now = clock();
        if (written && now - lastWritten < std::chrono::seconds(1)) {
            ++suppressed;
            return;
        }
        written = true;
        lastWritten = now;
        if (suppressed == 0) {
            log::at(level, format, std::forward<Args>(args)...);
            return;
        }
        log::at(level, "{} ({} similar lines suppressed)", fmt::format(format, std::forward<Args>(args)...), suppressed);
        suppressed = 0;
    }

    // Writes the count of the lines left out since the last one written, once a second has passed
    // since then: the count of a burst that ended is not lost.
    template <typename... Args>
    void flush(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args)
    {
        const auto now = clock();
        if (suppressed == 0 || now - lastWritten < std::chrono::seconds(1))
            return;
        lastWritten = now;
        log::at(level, "{} ({} similar lines suppressed)", fmt::format(format, std::forward<Args>(args)...), suppressed);
        suppressed = 0;
    }

private:
    Clock clock;
    bool written = false;
    std::chrono::steady_clock::time_point lastWritten;
    std::uint64_t suppressed = 0;
};

// Creates (or replaces) the engine logger: a colour sink on standard error and, given a log
// directory, the rotating file "tarnel_brisant" in it. Throws when the log file cannot be opened.
void setUpEngineLogger(const std::optional<std::filesystem::path>& logDirectory);

// Logs "Failed Assertion - ..." at critical level and lets execution continue.
void reportFailedAssertion(std::string_view condition, std::string_view explanation, std::string_view file, int line);

}  // namespace brisant

#define BRISANT_ASSERT(condition, explanation)                                                   \
    do {                                                                                         \
        if (!(condition))                                                                        \
            ::brisant::reportFailedAssertion(#condition, explanation, __FILE__, __LINE__);      \
    } while (false)
