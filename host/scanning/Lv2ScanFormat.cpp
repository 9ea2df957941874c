#include "host/scanning/Lv2ScanFormat.h"

#include <lilv/lilv/lilv.h>

#include <memory>

namespace Brisant4
{

juce::StringArray Lv2ScanFormat::searchPathsForPlugins (const juce::FileSearchPath& folders, bool, bool)
{
    // A world of its own, told of these folders alone (LV2 bundles sit right inside them, so a
    // search never recurses). The library's world learns them too, for the descriptions.
    lv2.searchPathsForPlugins (folders, false);

    const std::unique_ptr<LilvWorld, void (*) (LilvWorld*)> world (lilv_world_new(), &lilv_world_free);
    const auto joined = folders.toStringWithSeparator (":");
    LilvNode* path = lilv_new_string (world.get(), joined.toRawUTF8());
    lilv_world_set_option (world.get(), LILV_OPTION_LV2_PATH, path);
    lilv_node_free (path);
    lilv_world_load_all (world.get());

    juce::StringArray uris;
    const auto* plugins = lilv_world_get_all_plugins (world.get());

    LILV_FOREACH (plugins, it, plugins)
        uris.add (juce::String::fromUTF8 (lilv_node_as_uri (lilv_plugin_get_uri (lilv_plugins_get (plugins, it)))));

    return uris;
}

} // namespace Brisant4
