// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/tests/HeadlessImGui.h"
#include "plugins/ui/PluginDragPayload.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace brisant {
namespace {

// Tests the drag payload in two ways: as bytes through encode and decode, and as a whole drag
// through Dear ImGui without a window. DragScene replays the mouse frame by frame over a list of
// rows and a slot, and collects what accept returns. The list may be swapped in mid-drag, and the
// result is compared with the plugin picked up at the start. The descriptions hold quotes, angle
// brackets and an ampersand, so a missing XML escape would show.
juce::PluginDescription plugin(const juce::String& name, const juce::String& file, int uid)
{
    juce::PluginDescription description;
    description.name = name;
    description.descriptiveName = name + " & more";
    description.pluginFormatName = "VST3";
    description.manufacturerName = "Maker \"Quoted\" <x>";
    description.fileOrIdentifier = file;
    description.uniqueId = uid;
    // Differs from uniqueId, so mixing up the two fields would be noticed.
    description.deprecatedUid = uid + 1;
    description.numInputChannels = 2;
    description.numOutputChannels = 2;
    return description;
}

void expectSamePlugin(const juce::PluginDescription& actual, const juce::PluginDescription& expected)
{
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.descriptiveName, expected.descriptiveName);
    EXPECT_EQ(actual.manufacturerName, expected.manufacturerName);
    EXPECT_EQ(actual.fileOrIdentifier, expected.fileOrIdentifier);
    EXPECT_EQ(actual.uniqueId, expected.uniqueId);
    EXPECT_EQ(actual.deprecatedUid, expected.deprecatedUid);
    EXPECT_EQ(actual.createIdentifierString(), expected.createIdentifierString());
}

TEST(PluginDragPayloadTest, EncodedDescriptionDecodesToTheSamePlugin)
{
    const auto original = plugin(juce::String::fromUTF8("增益 Gain"), "/usr/lib/vst3/增益.vst3", -123456);
    const std::string bytes = PluginDragPayload::encode(original);
    const auto decoded = PluginDragPayload::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded.has_value());
    expectSamePlugin(*decoded, original);

    const std::string noSeparator = "Gain";
    const std::string notXml = std::string("Gain") + '\0' + "Gain.vst3";
    const std::string otherRoot = std::string("Gain") + '\0' + "<OTHER name=\"Gain\"/>";
    // In turn: no NUL and so no XML part, text that does not parse, well-formed XML whose root tag
    // loadFromXml refuses, and a size of zero, which ends decode at its first check.
    for (const std::string& bad : {noSeparator, notXml, otherRoot, std::string()})
        EXPECT_FALSE(PluginDragPayload::decode(bad.data(), bad.size()).has_value()) << bad;
}

// A list of plugin rows and one slot button, as the plugin tab has them.
class DragScene {
public:
    explicit DragScene(std::vector<juce::PluginDescription> plugins) : plugins(std::move(plugins)) {}

    void frame(ImVec2 mouse, bool down)
    {
        imgui.mouse(mouse, down);
        imgui.frame([this] {
            for (std::size_t i = 0; i < plugins.size(); ++i) {
                // The index is part of a row's identity, so equal names do not clash, and a
                // replaced row still counts as the same item if index and label match.
                ImGui::PushID(static_cast<int>(i));
                ImGui::Selectable(plugins[i].name.toRawUTF8());
                if (i == 0)
                    firstRow = ImGui::GetItemRectMin() + ImVec2(10, 5);
                PluginDragPayload::offer(plugins[i]);
                ImGui::PopID();
            }
            // A fixed place keeps the slot where it was when the list grows or shrinks during a
            // drag.
            ImGui::SetCursorPos(ImVec2(300, 200));
            ImGui::Button("slot", ImVec2(100, 50));
            slot = ImGui::GetItemRectMin() + ImVec2(50, 25);
            if (auto plugin = PluginDragPayload::accept())
                dropped.push_back(*plugin);
        });
    }

    // Presses on the first row, drags towards the slot (changing the list halfway when asked)
    // and releases at the end.
    void dragFirstRowTo(ImVec2 end, const std::function<void()>& halfway = {})
    {
        frame(ImVec2(0, 0), false);
        frame(firstRow, false);
        frame(firstRow, true);
        const int steps = 12;
        for (int step = 1; step <= steps; ++step) {
            const float t = static_cast<float>(step) / steps;
            frame(firstRow + (end - firstRow) * t, true);
            // At step 6 of 12 the mouse is half way, so the drag has begun and the payload is
            // already set when the list changes.
            if (step == steps / 2 && halfway)
                halfway();
        }
        // Dear ImGui delivers only to a target that accepted the payload in the previous frame
        // too, so the mouse rests here before the release. The last frame would reveal a second
        // delivery.
        frame(end, true);
        frame(end, false);
        frame(end, false);
    }

    HeadlessImGui imgui;
    std::vector<juce::PluginDescription> plugins;
    std::vector<juce::PluginDescription> dropped;
    ImVec2 firstRow;
    ImVec2 slot;
};

TEST(PluginDragPayloadTest, DropDeliversThePluginPickedUpWhateverHappensToTheList)
{
    const auto gain = plugin("Gain", "/plugins/Gain.vst3", 11);
    const auto delay = plugin("Delay", "/plugins/Delay.vst3", 22);
    const auto reverb = plugin("Reverb", "/plugins/Reverb.vst3", 33);

    // With the list emptied no row calls offer any more, and the payload lives on in Dear ImGui's
    // buffer while the button is held.
    const std::pair<const char*, std::function<void(std::vector<juce::PluginDescription>&)>> changes[] = {
        {"unchanged", [](auto&) {}},
        {"replaced by a scan result", [&](auto& list) { list = {reverb, delay}; }},
        {"emptied by a new scan", [](auto& list) { list.clear(); }},
        {"sorted the other way", [&](auto& list) { list = {reverb, delay, gain}; }},
        // Same row, same label, so the same item to Dear ImGui: only the payload knows better.
        {"rescanned with a same-named plugin first",
         [&](auto& list) { list = {plugin("Gain", "/other/Gain.vst3", 99), gain}; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        DragScene scene({gain, delay, reverb});
        // slot gets its position only when a frame is drawn, and the drag needs it as its end
        // point.
        scene.frame(ImVec2(0, 0), false);
        scene.dragFirstRowTo(scene.slot, [&] { change(scene.plugins); });
        ASSERT_EQ(scene.dropped.size(), 1u);
        expectSamePlugin(scene.dropped[0], gain);
    }
}

TEST(PluginDragPayloadTest, ReleaseAwayFromTheSlotDropsNothing)
{
    DragScene scene({plugin("Gain", "/plugins/Gain.vst3", 11)});
    scene.frame(ImVec2(0, 0), false);
    // (200, 120) lies left of and above the slot, which starts at (300, 200).
    scene.dragFirstRowTo(ImVec2(200, 120));
    EXPECT_TRUE(scene.dropped.empty());
    // Nothing left over for a later hover of the slot either.
    scene.frame(scene.slot, false);
    scene.frame(scene.slot, false);
    EXPECT_TRUE(scene.dropped.empty());
}

}  // namespace
}  // namespace brisant
