// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/Lv2Descriptions.h"

#include <gtest/gtest.h>

using namespace Brisant4;

namespace
{
// Checks the plugin descriptions read from LV2 bundles, from both sides. The first test compares
// bundles installed on the system with a table of known values; the second writes small faulty
// bundles into a temporary folder and expects no plugin from them. Both pass a list for refusals
// to describeBundle, which tells a plugin turned down for a stated reason from a bundle that
// yields nothing.
const juce::File systemLv2 ("/usr/lib/lv2");

// A row finds its plugin by URI, since one bundle can hold many plugins.
struct Expected
{
    const char* bundle;
    const char* uri;
    const char* name;
    const char* manufacturer;
    const char* category;
    int inputs, outputs;
    bool instrument;
};

// Main buses, not every audio port: sidechains, split outputs and CV ports are left out.
const Expected expected[] = {
    { "balance.lv2", "http://gareus.org/oss/lv2/balance", "Stereo Balance Control", "Robin Gareus", "Spatial Plugin", 2, 2, false },
    // Four ungrouped inputs: one bus of four discrete channels.
    { "xfade.lv2", "http://gareus.org/oss/lv2/xfade", "Stereo DJ X-Fade", "Robin Gareus", "Mixer Plugin", 4, 2, false },
    { "lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/sc_compressor_stereo", "LSP Sidechain Compressor Stereo",
      "LSP LV2", "Compressor Plugin", 2, 2, false },
    { "lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/crossover_stereo", "LSP Crossover Stereo x8", "LSP LV2",
      "Utility Plugin", 2, 2, false },
    { "fomp.lv2", "http://drobilla.net/plugins/fomp/mvclpf1", "Moog Low-Pass Filter 1", "David Robillard",
      "Lowpass Filter Plugin", 1, 1, false },
    // An oscillator is a generator: listed as an instrument.
    { "blop.lv2", "http://drobilla.net/plugins/blop/sawtooth", "Sawtooth", "David Robillard", "Oscillator Plugin", 0, 1, true },
};
} // namespace

TEST (Lv2Descriptions, ReadsNameMakerClassAndMainBusesFromMetadata)
{
    Lv2Descriptions descriptions;

    for (const auto& want : expected)
    {
        // Every row runs the same checks, so a failure needs the URI in its message to tell which
        // row it was.
        SCOPED_TRACE (want.uri);
        if (! systemLv2.getChildFile (want.bundle).isDirectory())
            GTEST_SKIP() << want.bundle << " is not installed";

        juce::StringArray refusals;
        // Describes the whole bundle; the loop below then picks the row's plugin out of the
        // result.
        const auto found = descriptions.describeBundle (systemLv2.getChildFile (want.bundle), refusals);
        const juce::PluginDescription* got = nullptr;
        for (auto* description : found)
            if (description->fileOrIdentifier == want.uri)
                got = description;

        // Ends the test here when the URI was not found, before the checks below use the pointer.
        ASSERT_NE (got, nullptr);
        EXPECT_EQ (got->name, juce::String::fromUTF8 (want.name));
        EXPECT_EQ (got->descriptiveName, got->name);
        EXPECT_EQ (got->manufacturerName, juce::String::fromUTF8 (want.manufacturer));
        EXPECT_EQ (got->category, want.category);
        EXPECT_EQ (got->pluginFormatName, "LV2");
        EXPECT_EQ (got->numInputChannels, want.inputs);
        EXPECT_EQ (got->numOutputChannels, want.outputs);
        EXPECT_EQ (got->isInstrument, want.instrument);
        // The uid hosts always stored for an LV2 plugin: the URI's string hash.
        EXPECT_EQ (got->uniqueId, (int) ((juce::uint32) juce::String (want.uri).hashCode() % (juce::uint32) 0x7fffffff));
        // The time compared is that of the bundle folder, not of a file inside it.
        EXPECT_EQ (got->lastFileModTime, systemLv2.getChildFile (want.bundle).getLastModificationTime());
        // The list covers the whole bundle, so a refused neighbour of the wanted plugin fails the
        // row too.
        EXPECT_TRUE (refusals.isEmpty());
    }
}

// Separates two outcomes. Metadata that can be read but lacks a needed part gives a refusal that
// names the plugin; a bundle whose manifest is broken or absent gives neither a plugin nor a
// refusal.
TEST (Lv2Descriptions, ListsOnlyWhatABundleDescribesWell)
{
    // Only reserves an unused path; the folder itself comes into being when the first bundle is
    // created below it.
    const juce::TemporaryFile folder;
    const auto bundleWith = [&folder] (const char* name, const char* manifest)
    {
        const auto bundle = folder.getFile().getChildFile (name);
        bundle.createDirectory();
        // The prefixes are put in front here, so each manifest passed in can use lv2: and rdfs:
        // directly.
        bundle.getChildFile ("manifest.ttl").replaceWithText (juce::String ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                                                            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n")
                                                               + manifest);
        return bundle;
    };

    // A plugin without a name or library, and one whose data file is missing.
    juce::StringArray refusals;
    // The second plugin does name a library, but its rdfs:seeAlso points to gone.ttl, which is not
    // written, so its name and ports cannot be found.
    const auto incomplete = bundleWith ("incomplete.lv2", "<urn:test:nameless> a lv2:Plugin .\n"
                                                          "<urn:test:gone> a lv2:Plugin ; lv2:binary <gone.so> ; rdfs:seeAlso <gone.ttl> .\n");
    EXPECT_TRUE (Lv2Descriptions().describeBundle (incomplete, refusals).isEmpty());
    // The list is searched for the whole line, not for a part of it, so a change to the wording
    // must be made here as well.
    for (const auto* uri : { "urn:test:nameless", "urn:test:gone" })
        EXPECT_TRUE (refusals.contains (juce::String (uri) + ": its description is incomplete (a name, a library or a well-formed port is missing)"))
            << refusals.joinIntoString ("\n");

    // Turtle cut short, and a folder that is no bundle.
    refusals.clear();
    // The text stops right after the "<" that opens the library's address, so the statement has no
    // end.
    EXPECT_TRUE (Lv2Descriptions().describeBundle (bundleWith ("cut.lv2", "<urn:test:cut> a lv2:Plugin ; lv2:binary <"), refusals).isEmpty());
    // This folder was not created: bundleWith was not called for it.
    EXPECT_TRUE (Lv2Descriptions().describeBundle (folder.getFile().getChildFile ("none.lv2"), refusals).isEmpty());
    // Covers both calls above, as the list was cleared before the first of them.
    EXPECT_TRUE (refusals.isEmpty());
    // The folder has contents by now, so it has to be removed with everything in it.
    folder.getFile().deleteRecursively();
}
