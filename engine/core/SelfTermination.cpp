// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/SelfTermination.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace brisant {

// Lower-cases a copy of the value and compares it with the two words that switch the feature off:
// "No" gives false, while "0" or a null pointer gives true.
bool isSelfTerminationEnabled(const char* shouldSuicide)
{
    std::string value = shouldSuicide != nullptr ? shouldSuicide : "";
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value != "no" && value != "false";
}

}  // namespace brisant
