// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/Lv2ScanFormat.h"

#include <lilv/lilv/lilv.h>

#include <memory>

namespace Brisant4
{

namespace
{
juce::Array<juce::File> bundlesIn (const juce::File& folder)
{
    juce::Array<juce::File> bundles;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
        if (entry.getFile().getChildFile ("manifest.ttl").existsAsFile())
            bundles.add (entry.getFile());

    return bundles;
}
} // namespace

juce::FileSearchPath Lv2ScanFormat::foldersWithBundles (const juce::FileSearchPath& folders)
{
    juce::FileSearchPath result;

    for (int i = 0; i < folders.getNumPaths(); ++i)
        if (! bundlesIn (folders[i]).isEmpty())
            result.add (folders[i]);

    return result;
}

juce::StringArray Lv2ScanFormat::searchPathsForPlugins (const juce::FileSearchPath& folders, bool, bool)
{
    // The library's world learns the folders, for the descriptions.
    lv2.searchPathsForPlugins (foldersWithBundles (folders), false);

    // A world of its own, told of these folders' bundles alone (LV2 bundles sit right inside
    // their folder, so a search never recurses).
    const std::unique_ptr<LilvWorld, void (*) (LilvWorld*)> world (lilv_world_new(), &lilv_world_free);

    for (int i = 0; i < folders.getNumPaths(); ++i)
    {
        for (const auto& bundle : bundlesIn (folders[i]))
        {
            const auto path = bundle.getFullPathName() + "/";
            LilvNode* node = lilv_new_file_uri (world.get(), nullptr, path.toRawUTF8());
            lilv_world_load_bundle (world.get(), node);
            lilv_node_free (node);
        }
    }

    juce::StringArray uris;
    const auto* plugins = lilv_world_get_all_plugins (world.get());

    LILV_FOREACH (plugins, it, plugins)
        uris.add (juce::String::fromUTF8 (lilv_node_as_uri (lilv_plugin_get_uri (lilv_plugins_get (plugins, it)))));

    foundLast = uris.size();
    return uris;
}

} // namespace Brisant4
