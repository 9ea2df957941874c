// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>
#include <string_view>

namespace brisant {

// The window's visibility as the front-end reads it.
inline constexpr std::string_view kShownLine = "{ \"event\": \"shown\" }";
inline constexpr std::string_view kHiddenLine = "{ \"event\": \"hidden\" }";

// One line for the front-end on standard output, flushed at once: it reads the lines as they come.
// The stream lock keeps the line whole when another thread prints at the same time.
inline void writeConsoleLine(std::string_view line)
{
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace brisant
