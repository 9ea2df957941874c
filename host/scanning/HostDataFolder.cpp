// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/HostDataFolder.h"

namespace Brisant4
{

juce::File hostDataFolder()
{
    // Only an absolute XDG_DATA_HOME counts, as the XDG base directory rules say.
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    const auto base = juce::File::isAbsolutePath (xdg)
                          ? juce::File (xdg)
                          : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");
    const auto folder = base.getChildFile ("Brisant4");
    folder.createDirectory();
    return folder;
}

} // namespace Brisant4
