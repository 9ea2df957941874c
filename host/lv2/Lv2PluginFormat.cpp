// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/lv2/Lv2PluginFormat.h"

#include "host/scanning/Lv2Descriptions.h"
#include "protocol/Lv2Folders.h"

namespace Brisant4
{

// Answers questions about LV2 plugins out of one lilv world kept in memory. Construction already
// searches the default folders, so a stored URI can be looked up without a scan first. Later
// searches add their bundles to the same world, and the describing, naming, existence and creation
// calls go through findPlugin, which sees just what has been read by then. Instances share
// ownership of the world, because the plugin records they refer to live inside it.
Lv2PluginFormat::Lv2PluginFormat (Lv2EditorHooks editors_) : world (std::make_shared<Lv2World>()), editors (std::move (editors_))
{
    searchPathsForPlugins (getDefaultLocationsToSearch(), false, false);
}

juce::FileSearchPath Lv2PluginFormat::getDefaultLocationsToSearch()
{
    juce::FileSearchPath folders;
    for (const auto& folder : lv2Folders())
        folders.addIfNotAlreadyThere (juce::File (folder));
    folders.addIfNotAlreadyThere (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".lv2"));
    for (const auto* folder : { "/usr/local/lib/lv2", "/usr/lib/lv2" })
        folders.addIfNotAlreadyThere (juce::File (folder));
    return folders;
}

juce::StringArray Lv2PluginFormat::searchPathsForPlugins (const juce::FileSearchPath& folders, bool, bool)
{
    auto* lilv = world->world;
    juce::StringArray uris;
    for (int i = 0; i < folders.getNumPaths(); ++i)
    {
        // Matches directories only, one level deep, and the two flags of the caller are ignored.
        for (const auto& entry : juce::RangedDirectoryIterator (folders[i], false, "*", juce::File::findDirectories))
        {
            const auto bundle = entry.getFile();
            if (! Lv2Descriptions::isBundle (bundle))
                continue;

            // The closing slash makes this a directory URI, the form lilv gives a plugin's bundle
            // URI, so the comparison below can match.
            LilvNode* node = lilv_new_file_uri (lilv, nullptr, (bundle.getFullPathName() + "/").toRawUTF8());
            if (! bundlesRead.contains (bundle.getFullPathName()))
            {
                lilv_world_load_bundle (lilv, node);
                bundlesRead.add (bundle.getFullPathName());
            }

            // Listing runs for bundles read earlier too; only the loading is skipped. A second
            // search of the same folder therefore returns its URIs again.
            const auto* plugins = lilv_world_get_all_plugins (lilv);
            LILV_FOREACH (plugins, it, plugins)
            {
                const auto* plugin = lilv_plugins_get (plugins, it);
                if (lilv_node_equals (lilv_plugin_get_bundle_uri (plugin), node))
                    uris.add (juce::String::fromUTF8 (lilv_node_as_uri (lilv_plugin_get_uri (plugin))));
            }
            lilv_node_free (node);
        }
    }

    // Plugin classes and specifications come from bundles too (the LV2 core among them).
    lilv_world_load_specifications (lilv);
    lilv_world_load_plugin_classes (lilv);
    return uris;
}

const LilvPlugin* Lv2PluginFormat::findPlugin (const juce::String& uri) const
{
    if (uri.isEmpty())
        return nullptr;
    // The node serves the lookup alone and is freed here, while the plugin found belongs to the
    // world and must not be freed by callers.
    LilvNode* node = lilv_new_uri (world->world, uri.toRawUTF8());
    const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world->world), node);
    lilv_node_free (node);
    return plugin;
}

void Lv2PluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& uri)
{
    if (const auto* plugin = findPlugin (uri))
        results.add (new juce::PluginDescription (Lv2Descriptions::describe (*world->world, *plugin)));
}

// A path such as /usr/lib/a:b has a colon but is absolute, so it is refused.
bool Lv2PluginFormat::fileMightContainThisPluginType (const juce::String& uri)
{
    // A URI, not a file: VST3 bundles are paths.
    return uri.containsChar (':') && ! juce::File::isAbsolutePath (uri);
}

juce::String Lv2PluginFormat::getNameOfPluginFromIdentifier (const juce::String& uri)
{
    if (const auto* plugin = findPlugin (uri))
    {
        LilvNode* name = lilv_plugin_get_name (plugin);
        const auto text = juce::String::fromUTF8 (lilv_node_as_string (name));
        lilv_node_free (name);
        return text;
    }
    return uri;
}

// Asks the world in memory, not the disk.
bool Lv2PluginFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    return findPlugin (description.fileOrIdentifier) != nullptr;
}

void Lv2PluginFormat::createPluginInstance (const juce::PluginDescription& description, double sampleRate, int,
                                            PluginCreationCallback callback)
{
    const auto* plugin = findPlugin (description.fileOrIdentifier);
    if (plugin == nullptr)
    {
        callback (nullptr, "Unable to locate plugin with the requested URI: " + description.fileOrIdentifier);
        return;
    }

    juce::String error;
    // On success the error stays empty; on failure the instance is null and the error says why.
    // Either way the callback runs before this method returns.
    auto instance = Lv2PluginInstance::create (world, *plugin, description, sampleRate, editors, error);
    callback (std::move (instance), error);
}

} // namespace Brisant4
