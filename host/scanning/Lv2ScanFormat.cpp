// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/Lv2ScanFormat.h"

#include "host/scanning/Lv2Descriptions.h"

namespace Brisant4
{

namespace
{
// Finds the LV2 bundle folders directly below the given folders and offers their paths to the scan
// as its items. bundlesIn does the looking for both foldersWithBundles and searchPathsForPlugins;
// the paths from the latter are what the methods taking a bundle expect.
juce::Array<juce::File> bundlesIn (const juce::File& folder)
{
    juce::Array<juce::File> bundles;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
        if (Lv2Descriptions::isBundle (entry.getFile()))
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
    juce::StringArray bundles;

    for (int i = 0; i < folders.getNumPaths(); ++i)
        for (const auto& bundle : bundlesIn (folders[i]))
            bundles.addIfNotAlreadyThere (bundle.getFullPathName());

    // Counted after duplicates are dropped: a folder given twice with three bundles counts 3.
    foundLast = bundles.size();
    return bundles;
}

void Lv2ScanFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& result, const juce::String& bundle)
{
    juce::StringArray refusals;
    // The returned array deletes its descriptions after the loop, so result gets copies. The
    // refusals are not passed on.
    for (auto* description : Lv2Descriptions().describeBundle (juce::File (bundle), refusals))
        result.add (new juce::PluginDescription (*description));
}

bool Lv2ScanFormat::fileMightContainThisPluginType (const juce::String& bundle)
{
    // The path test comes first because a juce::File must not be built from a URI or relative
    // name.
    return juce::File::isAbsolutePath (bundle) && Lv2Descriptions::isBundle (juce::File (bundle));
}

juce::String Lv2ScanFormat::getNameOfPluginFromIdentifier (const juce::String& bundle)
{
    return juce::File::isAbsolutePath (bundle) ? juce::File (bundle).getFileName() : bundle;
}

} // namespace Brisant4
