// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/KnownPluginSort.h"

#include <algorithm>

namespace brisant {

// Maps the column number to a pointer to one string member, then a single stable sort reads that
// member from both plugins.
void sortKnownPlugins(std::vector<juce::PluginDescription>& plugins, int column, bool descending)
{
    juce::String juce::PluginDescription::*field = &juce::PluginDescription::name;
    switch (static_cast<KnownPluginColumn>(column)) {
    case KnownPluginColumn::name: break;
    case KnownPluginColumn::manufacturer: field = &juce::PluginDescription::manufacturerName; break;
    case KnownPluginColumn::path: field = &juce::PluginDescription::fileOrIdentifier; break;
    case KnownPluginColumn::format: field = &juce::PluginDescription::pluginFormatName; break;
    case KnownPluginColumn::operations: return;
    // Reached by blank and by numbers outside the enum: field still points at name, so column 4
    // with descending true gives ascending names.
    default: descending = false; break;
    }
    std::stable_sort(plugins.begin(), plugins.end(), [field, descending](const auto& a, const auto& b) {
        // juce::String::compare compares code points, not collation order.
        const int order = (a.*field).compare(b.*field);
        // Both tests are strict, so equal strings give false either way, as std::stable_sort
        // requires; negating the ascending test would break this for ties.
        return descending ? order > 0 : order < 0;
    });
}

}  // namespace brisant
