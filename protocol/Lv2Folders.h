// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace Brisant4
{

// Where this system keeps LV2 bundles: the folders of `LV2_PATH` when it is set, else the user's
// ~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2 and the multiarch /usr/lib/<triplet>/lv2 of the C
// library this process runs on. The engine offers them as scan folders and the host's scanner
// worker reads the same list, so both agree without asking each other. Any thread.
std::vector<std::string> lv2Folders();

// The multiarch triplet ("x86_64-linux-gnu") of the folder the running C library was loaded
// from, empty where the system has no multiarch layout.
std::string multiarchTriplet();

} // namespace Brisant4
