// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/Lv2Descriptions.h"

#include "host/lv2/Lv2Ports.h"
#include "protocol/Lv2Folders.h"

#include <lv2/core/lv2.h>

#include <limits>

namespace Brisant4
{

namespace
{

// Turns the metadata of LV2 bundles into JUCE plugin descriptions by way of lilv. describeBundle
// gets a new world from newWorld, loads one bundle into it, drops the plugins that fail lilv's
// check and passes the others to describe. The core bundle, looked up once by the constructor,
// goes into the world first, because categories and isGenerator depend on its class tree. Node and
// WorldDeleter free what lilv hands over; raw node pointers are borrowed from the world or plugin
// and must not outlive it.
struct NodeDeleter
{
    void operator() (LilvNode* node) const { lilv_node_free (node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

struct WorldDeleter
{
    void operator() (LilvWorld* world) const { lilv_world_free (world); }
};

// A missing node gives an empty string, so callers can pass on optional metadata unchecked. The
// text is copied and does not depend on the node afterwards.
juce::String text (const LilvNode* node)
{
    return node != nullptr && lilv_node_as_string (node) != nullptr ? juce::String::fromUTF8 (lilv_node_as_string (node))
                                                                     : juce::String();
}

juce::String text (const Node& node) { return text (node.get()); }

Node uri (LilvWorld& world, const char* value) { return Node (lilv_new_uri (&world, value)); }

// Climbs from the plugin's class through its parents. An instrument counts as well, since the LV2
// instrument class has the generator class as its parent and matches on the second step.
bool isGenerator (LilvWorld& world, const LilvPlugin& plugin)
{
    const auto generator = uri (world, LV2_CORE__GeneratorPlugin);
    const auto* classes = lilv_world_get_plugin_classes (&world);

    // Parent links come from files anyone may write: a cycle must not hold the scan.
    const auto* pluginClass = lilv_plugin_get_class (&plugin);
    for (int depth = 0; pluginClass != nullptr && depth < 32; ++depth)
    {
        if (lilv_node_equals (lilv_plugin_class_get_uri (pluginClass), generator.get()))
            return true;

        const auto* parent = lilv_plugin_class_get_parent_uri (pluginClass);
        // A parent class that is not loaded in this world gives null, which ends the climb with
        // false.
        pluginClass = parent != nullptr ? lilv_plugin_classes_get_by_uri (classes, parent) : nullptr;
    }

    return false;
}

juce::String versionOf (LilvWorld& world, const LilvPlugin& plugin)
{
    const auto minorName = uri (world, LV2_CORE__minorVersion);
    const auto microName = uri (world, LV2_CORE__microVersion);
    // lilv_world_get returns a node the caller must free, or null when the plugin states no such
    // value.
    const Node minor (lilv_world_get (&world, lilv_plugin_get_uri (&plugin), minorName.get(), nullptr));
    const Node micro (lilv_world_get (&world, lilv_plugin_get_uri (&plugin), microName.get(), nullptr));

    // The minor number is required, the micro number is not: minor 2 with micro 4 gives "2.4",
    // minor 2 alone gives "2.0", and micro alone gives an empty version.
    if (minor == nullptr || ! lilv_node_is_int (minor.get()))
        return {};

    return juce::String (lilv_node_as_int (minor.get())) + "."
         + juce::String (micro != nullptr && lilv_node_is_int (micro.get()) ? lilv_node_as_int (micro.get()) : 0);
}

// The LV2 core specification bundle: the system's LV2 folders first, then the places
// distributions install it, which a user's LV2_PATH may leave out.
juce::File findCoreBundle()
{
    std::vector<std::string> folders = lv2Folders();
    folders.insert (folders.end(), { "/usr/lib/lv2", "/usr/local/lib/lv2" });
    if (const auto triplet = multiarchTriplet(); ! triplet.empty())
        folders.push_back ("/usr/lib/" + triplet + "/lv2");

    // Folder order outranks name order: lv2core.lv2 in the first folder wins over core.lv2 in the
    // second.
    for (const auto& folder : folders)
        for (const auto* name : { "core.lv2", "lv2core.lv2" })
            if (const auto bundle = juce::File (folder).getChildFile (name); Lv2Descriptions::isBundle (bundle))
                return bundle;

    // An empty File stands for "not found"; newWorld then loads no specification.
    return {};
}

void loadBundle (LilvWorld& world, const juce::File& bundle)
{
    // lilv expects a bundle URI to end in a slash, and getFullPathName leaves it off.
    const Node node (lilv_new_file_uri (&world, nullptr, (bundle.getFullPathName() + "/").toRawUTF8()));
    lilv_world_load_bundle (&world, node.get());
}

} // namespace

Lv2Descriptions::Lv2Descriptions() : coreBundle (findCoreBundle()) {}

Lv2Descriptions::~Lv2Descriptions() = default;

bool Lv2Descriptions::isBundle (const juce::File& folder)
{
    return folder.getChildFile ("manifest.ttl").existsAsFile();
}

// The caller owns the returned world and has to free it.
LilvWorld* Lv2Descriptions::newWorld() const
{
    auto* world = lilv_world_new();

    // A dynamic manifest is code in the plugin's library: listing must not run it.
    const Node no (lilv_new_bool (world, false));
    // Must be set before the first bundle is loaded, because lilv consults the option while
    // loading.
    lilv_world_set_option (world, LILV_OPTION_DYN_MANIFEST, no.get());

    if (coreBundle != juce::File())
    {
        loadBundle (*world, coreBundle);
        // The order matters: loading the bundle makes the specification known, this call reads the
        // specification's data, and the next one collects the plugin classes from that data.
        lilv_world_load_specifications (world);
        lilv_world_load_plugin_classes (world);
    }

    return world;
}

juce::OwnedArray<juce::PluginDescription> Lv2Descriptions::describeBundle (const juce::File& bundle, juce::StringArray& refusals)
{
    juce::OwnedArray<juce::PluginDescription> results;

    // A folder without a manifest gives an empty list and adds no refusal.
    if (! isBundle (bundle))
        return results;

    // A world for this bundle alone: nothing of an earlier bundle can stand in for what this one
    // says, and a bundle read again is read as it is now.
    const std::unique_ptr<LilvWorld, WorldDeleter> world (newWorld());
    loadBundle (*world, bundle);

    const auto* plugins = lilv_world_get_all_plugins (world.get());

    LILV_FOREACH (plugins, it, plugins)
    {
        const auto* plugin = lilv_plugins_get (plugins, it);

        if (! lilv_plugin_verify (plugin))
        {
            refusals.add (text (lilv_plugin_get_uri (plugin))
                          + ": its description is incomplete (a name, a library or a well-formed port is missing)");
            continue;
        }

        // The description holds copies of the texts, so it stays valid when the world is freed on
        // return.
        results.add (std::make_unique<juce::PluginDescription> (describe (*world, *plugin)));
    }

    return results;
}

juce::PluginDescription Lv2Descriptions::describe (LilvWorld& world, const LilvPlugin& plugin)
{
    juce::PluginDescription description;

    // lilv hands over the name and author nodes, so they are wrapped in Node to be freed. The URI
    // and class label used below are borrowed and are passed raw.
    description.name = text (Node (lilv_plugin_get_name (&plugin)));
    description.descriptiveName = description.name;
    description.manufacturerName = text (Node (lilv_plugin_get_author_name (&plugin)));
    description.pluginFormatName = "LV2";
    description.version = versionOf (world, plugin);

    // The path is a string allocated by lilv, hence lilv_free. A bundle URI that is not a file URI
    // gives null and leaves the modification time at its default. The time read is that of the
    // bundle folder itself.
    if (auto* path = lilv_file_uri_parse (lilv_node_as_uri (lilv_plugin_get_bundle_uri (&plugin)), nullptr))
    {
        description.lastFileModTime = juce::File (juce::String::fromUTF8 (path)).getLastModificationTime();
        lilv_free (path);
    }

    description.lastInfoUpdateTime = juce::Time::getCurrentTime();
    description.numInputChannels = mainBusChannels (world, plugin, true);
    description.numOutputChannels = mainBusChannels (world, plugin, false);

    if (const auto* pluginClass = lilv_plugin_get_class (&plugin))
        description.category = text (lilv_plugin_class_get_label (pluginClass));

    description.isInstrument = isGenerator (world, plugin);

    // A plugin's URI is unique by the standard's rules, so its hash serves as the uid.
    description.fileOrIdentifier = text (lilv_plugin_get_uri (&plugin));
    // The hash lies between 0 and one below the int maximum, so it is never negative. It depends
    // on the URI text alone, which gives a plugin the same uid in every scan.
    description.uniqueId = description.deprecatedUid
        = juce::DefaultHashFunctions::generateHash (description.fileOrIdentifier, std::numeric_limits<int>::max());
    return description;
}

int Lv2Descriptions::mainBusChannels (LilvWorld& world, const LilvPlugin& plugin, bool isInput)
{
    // The buses the host's instances get, so that a listing says what a slot will take.
    const Lv2Ports ports (world, plugin);
    const auto& buses = isInput ? ports.inputBuses : ports.outputBuses;
    // The front bus is taken as the main one, and each of its ports counts as a channel: two ports
    // give 2. A plugin without a bus in this direction gives 0.
    return buses.empty() ? 0 : (int) buses.front().ports.size();
}

} // namespace Brisant4
