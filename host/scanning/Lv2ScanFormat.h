// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace Brisant4
{

// The LV2 format as the scan's directory scanner sees it: it lists the URIs of the plugins whose
// bundles lie in exactly the folders of the scan. The library's own LV2 format always adds the
// system folders it knows (~/.lv2, /usr/lib/lv2, /usr/local/lib/lv2) to any search, so a folder
// the user removed from the list would still be scanned through it. Every other operation is the
// library's format. Used on the scan job's thread.
class Lv2ScanFormat : public juce::AudioPluginFormat
{
public:
    // The folders that hold at least one LV2 bundle (a folder with a manifest). The library reads
    // every sub-folder of a folder it is given as a bundle and complains on the standard error
    // about each one without a manifest, so VST3 folders are kept from it.
    static juce::FileSearchPath foldersWithBundles (const juce::FileSearchPath& folders);

    juce::String getName() const override { return juce::LV2PluginFormat::getFormatName(); }

    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& folders, bool recursive,
                                             bool allowAsync) override;

    // How many plugins the last search listed.
    int pluginsFoundLast() const { return foundLast; }

    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& result, const juce::String& uri) override
    {
        lv2.findAllTypesForFile (result, uri);
    }

    bool fileMightContainThisPluginType (const juce::String& uri) override { return lv2.fileMightContainThisPluginType (uri); }
    juce::String getNameOfPluginFromIdentifier (const juce::String& uri) override { return lv2.getNameOfPluginFromIdentifier (uri); }
    bool pluginNeedsRescanning (const juce::PluginDescription& description) override { return lv2.pluginNeedsRescanning (description); }
    bool doesPluginStillExist (const juce::PluginDescription& description) override { return lv2.doesPluginStillExist (description); }
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return true; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        callback (nullptr, "the scan's LV2 format lists plugins and creates none");
    }

    juce::LV2PluginFormat lv2;
    int foundLast = 0;
};

} // namespace Brisant4
