// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace Brisant4
{

// The LV2 format as the scan's directory scanner sees it: the items it scans are the bundle
// folders inside exactly the folders of the scan (LV2 bundles sit right inside their folder, so a
// search never recurses), each listed by the scanner worker from its metadata (Lv2Descriptions).
// The descriptions it yields name their plugins by URI; it creates no instances. Used on the scan
// job's thread.
class Lv2ScanFormat : public juce::AudioPluginFormat
{
public:
    static constexpr const char* formatName = "LV2";

    // The folders that hold at least one LV2 bundle (a folder with a manifest). lilv reads every
    // sub-folder of a folder it is given as a bundle and complains on the standard error about
    // each one without a manifest, so VST3 folders are kept from it.
    static juce::FileSearchPath foldersWithBundles (const juce::FileSearchPath& folders);

    juce::String getName() const override { return formatName; }

    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& folders, bool recursive,
                                             bool allowAsync) override;

    // How many bundles the last search listed.
    int bundlesFoundLast() const { return foundLast; }

    // In process: only for measuring against the worker.
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& result, const juce::String& bundle) override;

    bool fileMightContainThisPluginType (const juce::String& bundle) override;
    juce::String getNameOfPluginFromIdentifier (const juce::String& bundle) override;
    // Reading a bundle's metadata costs milliseconds: every scan reads it again.
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return true; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return true; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        callback (nullptr, "the scan's LV2 format lists plugins and creates none");
    }

    int foundLast = 0;
};

} // namespace Brisant4
