// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace Brisant4
{

// The LV2 folders of the last finished scan, kept in the host's data folder as
// "lv2-folders.txt" (one folder a line). A slot names its LV2 plugin by URI alone, so a fresh
// host must read the user's own folders before the engine restores its slots; the system's
// folders it knows without this. Any thread; a host replaces the file whole, so hosts started
// beside it read either the old list or the new one.
void rememberScannedLv2Folders (const juce::FileSearchPath& folders);
juce::FileSearchPath scannedLv2Folders();

} // namespace Brisant4
