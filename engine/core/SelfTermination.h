// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace brisant {

// Reads the value of SHOULD_SUICIDE (null when the variable is missing): self-termination is on
// unless the value, lower-cased, is exactly "no" or "false".
bool isSelfTerminationEnabled(const char* shouldSuicide);

}  // namespace brisant
