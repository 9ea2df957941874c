// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace brisant {

// Columns of the known-plugin table, in display order.
enum class KnownPluginColumn { name = 0, manufacturer = 1, operations = 2, path = 3, blank = 4, format = 5 };

// Sorts the known plugins in place by the table column the user clicked: names, manufacturers,
// files (or LV2 URIs) or format names compared code point by code point (case matters), ascending or descending. The
// operations column keeps the order as it is; any other column sorts by name, ascending.
// Plugins that compare equal keep their order.
void sortKnownPlugins(std::vector<juce::PluginDescription>& plugins, int column, bool descending);

}  // namespace brisant
