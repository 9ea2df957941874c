// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace brisant {

// What "tracedump --help" and "tracedump --version" print. The help text is also the source of
// the manual page tracedump(1) (help2man makes it, see cmake/man/help-for-help2man).
const char* tracedumpHelpText();
const char* tracedumpVersionText();

}  // namespace brisant
