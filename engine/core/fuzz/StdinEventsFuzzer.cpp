// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any read of standard input, split into lines and matched against every
// event pattern, must neither crash nor exhaust the stack, and may only yield events whose line
// is the event's name (with its arguments) and white space: the events come in the order of
// such lines, and a line holding any other byte, a NUL among them, yields nothing.
#include "core/EventParsers.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> linesOf(std::string_view chunk)
{
    std::vector<std::string_view> lines;
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(end + 1))
        lines.push_back(chunk.substr(0, end));
    lines.push_back(chunk);
    return lines;
}

// A line that may name the event: after leading white space it starts with the name, and it
// holds no NUL.
bool mayName(std::string_view line, std::string_view name)
{
    if (line.find('\0') != std::string_view::npos)
        return false;
    const std::size_t start = line.find_first_not_of(" \t\r\f\v");
    return start != std::string_view::npos && line.substr(start).starts_with(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    brisant::registerEventParsers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view chunk(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> lines = linesOf(chunk);
    std::size_t next = 0;
    for (const auto& event : brisant::parseEventLines(chunk)) {
        if (event == nullptr)
            std::abort();
        while (next < lines.size() && !mayName(lines[next], event->eventName()))
            ++next;
        if (next == lines.size())
            std::abort();
        ++next;
    }
    return 0;
}
