// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace Brisant4
{

// The folder of Brisant4's own per-user files (its log "logging-brisant4.txt", the scanner's
// "doscan.txt"): "Brisant4" in the user's data directory ($XDG_DATA_HOME, else
// ~/.local/share), created when missing. Never the working directory, which is the engine's and
// may be read-only or the user's home. Any thread.
juce::File hostDataFolder();

} // namespace Brisant4
