// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/Log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace brisant::testing {

// Registers the engine logger with a sink into memory, so tests can read what was logged; the
// logger registered before comes back when the capture ends.
class LogCapture {
public:
    LogCapture() : previous(spdlog::get(kLoggerName))
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(stream);
        sink->set_pattern("%L|%v");
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::drop(kLoggerName);
        spdlog::register_logger(logger);
    }
    ~LogCapture()
    {
        spdlog::drop(kLoggerName);
        if (previous)
            spdlog::register_logger(previous);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message as "L|text" (L: T, D, I, W, E or C), one per line.
    std::string text() const { return stream.str(); }
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::shared_ptr<spdlog::logger> previous;
    std::ostringstream stream;
};

}  // namespace brisant::testing
