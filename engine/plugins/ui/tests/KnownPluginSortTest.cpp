// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/KnownPluginSort.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisant {
namespace {

// Checks the order that sortKnownPlugins gives a list of plugin descriptions for a column and a
// direction. Descriptions are built with just the three fields that columns 0, 1 and 3 sort by
// (name, manufacturer and file), and orders are compared through the names alone, so the names
// within one list must differ. One test covers the columns, the other the treatment of equal keys.
juce::PluginDescription plugin(const char* name, const char* manufacturer, const char* file)
{
    juce::PluginDescription description;
    description.name = juce::String::fromUTF8(name);
    description.manufacturerName = juce::String::fromUTF8(manufacturer);
    description.fileOrIdentifier = juce::String::fromUTF8(file);
    return description;
}

std::vector<std::string> names(const std::vector<juce::PluginDescription>& plugins)
{
    std::vector<std::string> result;
    for (const auto& p : plugins)
        result.push_back(p.name.toStdString());
    return result;
}

TEST(KnownPluginSortTest, SortsInPlaceByTheClickedColumn)
{
    // Upper case sorts before lower case and CJK after both: code points, not a collation.
    const std::vector<juce::PluginDescription> scanned{
        plugin("delay", "zeta", "/b/delay.vst3"),
        plugin("Gain", "Acme", "/c/Gain.vst3"),
        plugin("增益", "acme", "/a/增益.vst3"),
        plugin("Chorus", "Zeta", "/a/Chorus.vst3"),
    };
    // Column 1 ascending, for example, gives Acme, Zeta, acme, zeta, because Z (90) comes before a
    // (97); hence Gain, Chorus, 增益, delay.
    const struct {
        int column;
        bool descending;
        std::vector<std::string> expected;
    } cases[] = {
        {0, false, {"Chorus", "Gain", "delay", "增益"}},
        {0, true, {"增益", "delay", "Gain", "Chorus"}},
        {1, false, {"Gain", "Chorus", "增益", "delay"}},
        {1, true, {"delay", "增益", "Chorus", "Gain"}},
        {3, false, {"Chorus", "增益", "delay", "Gain"}},
        {3, true, {"Gain", "delay", "增益", "Chorus"}},
        // The operations column leaves the list as it is.
        {2, false, {"delay", "Gain", "增益", "Chorus"}},
        {2, true, {"delay", "Gain", "增益", "Chorus"}},
        // Any other column: by name, ascending whatever was asked.
        {4, true, {"Chorus", "Gain", "delay", "增益"}},
        {-1, true, {"Chorus", "Gain", "delay", "增益"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "column " << c.column << (c.descending ? " descending" : " ascending"));
        // A fresh copy per case; otherwise the column that leaves the list alone would show the
        // previous case's order.
        auto plugins = scanned;
        sortKnownPlugins(plugins, c.column, c.descending);
        EXPECT_EQ(names(plugins), c.expected);
    }
}

TEST(KnownPluginSortTest, EqualKeysKeepTheirOrder)
{
    std::vector<juce::PluginDescription> plugins{plugin("A", "Same", "/1"), plugin("B", "Same", "/2"),
                                                 plugin("C", "Same", "/3")};
    // Reversing an ascending stable sort would give C, B, A here, so descending order cannot be
    // made that way.
    sortKnownPlugins(plugins, 1, true);
    EXPECT_EQ(names(plugins), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace brisant
