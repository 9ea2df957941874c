// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "host/lv2/Lv2PluginInstance.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace Brisant4
{

// The host's LV2 format, on lilv: plugins are named by their URI (a description's
// `fileOrIdentifier`), found among the bundles of the folders the format was told of, and run
// as Lv2PluginInstances. Their descriptions are those the scan lists (Lv2Descriptions), so a
// stored description and a fresh one agree. Message thread.
class Lv2PluginFormat : public juce::AudioPluginFormat
{
public:
    static constexpr const char* formatName = "LV2";

    explicit Lv2PluginFormat (Lv2EditorHooks editors = {});

    juce::String getName() const override { return formatName; }

    // Reads the bundles inside these folders (LV2 bundles sit right inside their folder, so it
    // never recurses) and returns the URIs of their plugins. A bundle read before is not read
    // again.
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& folders, bool recursive, bool allowAsync) override;

    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& uri) override;
    bool fileMightContainThisPluginType (const juce::String& uri) override;
    juce::String getNameOfPluginFromIdentifier (const juce::String& uri) override;
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription& description) override;
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return true; }
    // The folders the format reads when it is made: those of LV2_PATH (else the system's), and
    // always ~/.lv2, /usr/local/lib/lv2 and /usr/lib/lv2, which the host's earlier LV2 format
    // read whatever LV2_PATH said, so that slots stored then are restored now.
    juce::FileSearchPath getDefaultLocationsToSearch() override;
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

    // The plugin of a URI among the bundles read so far, or null.
    const LilvPlugin* findPlugin (const juce::String& uri) const;

private:
    void createPluginInstance (const juce::PluginDescription& description, double sampleRate, int blockSize,
                               PluginCreationCallback callback) override;

    std::shared_ptr<Lv2World> world;
    Lv2EditorHooks editors;
    juce::StringArray bundlesRead;
};

} // namespace Brisant4
