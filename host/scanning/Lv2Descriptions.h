// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <lilv/lilv.h>

#include <memory>

namespace Brisant4
{

// Plugin descriptions of LV2 bundles read from their Turtle metadata alone: nothing is
// instantiated and no plugin library is opened (dynamic manifests, which are plugin code, are
// switched off), so reading them cannot crash or hang in a plugin. The fields are those hosts of
// this system always stored for LV2 plugins: the URI as `fileOrIdentifier`, the URI's hash as
// uid, the plugin class's label as category, a generator (or instrument) class as instrument,
// the channels of the main buses. Any one thread at a time.
class Lv2Descriptions
{
public:
    Lv2Descriptions();
    ~Lv2Descriptions();

    // The plugins of one bundle folder, each checked as lilv checks a plugin (a name, a library,
    // well-formed ports); why one is left out goes to `refusals` as "URI: reason". Each call reads
    // the bundle afresh, so a changed bundle is seen as it is now.
    juce::OwnedArray<juce::PluginDescription> describeBundle (const juce::File& bundle, juce::StringArray& refusals);

    // The description of a plugin of a world loaded elsewhere (the host's own LV2 format).
    static juce::PluginDescription describe (LilvWorld& world, const LilvPlugin& plugin);

    // The audio channels of a plugin's main input or output bus, by the buses the host's LV2
    // instances get (Lv2Ports): the group marked main, else the first bus by port order, side
    // chains never.
    static int mainBusChannels (LilvWorld& world, const LilvPlugin& plugin, bool isInput);

    // True for a folder holding a manifest: the only folders lilv reads as bundles.
    static bool isBundle (const juce::File& folder);

private:
    LilvWorld* newWorld() const;

    juce::File coreBundle; // the LV2 core specification, whose plugin classes give categories
};

} // namespace Brisant4
