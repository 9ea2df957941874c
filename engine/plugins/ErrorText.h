// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>
#include <string>

namespace brisant {

// The plugin chain's diagnostics that go to standard error as they stand, not through the log
// (the endpoint's and the host process's texts). Any thread.
inline void printError(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace brisant
