// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <string>

namespace brisant {

// Drag and drop of a known plugin onto a slot, payload type "DND_PLUGIN".
//
// The payload is a copy of the dragged description (its name for the preview, then its XML
// text), put into Dear ImGui's own payload buffer once, when the drag starts. A scan result may
// replace the known-plugin list, or the user re-sort it, while the mouse button is down; the drop
// still delivers the plugin that was picked up, because nothing in the payload points into the
// list.
//
// Threads: main thread, inside a Dear ImGui frame.
class PluginDragPayload {
public:
    static constexpr const char* type = "DND_PLUGIN";

    // Call right after the item that can be dragged.
    static void offer(const juce::PluginDescription& description);
    // Call right after the item that takes drops: the plugin dropped onto it in this frame.
    static std::optional<juce::PluginDescription> accept();

    static std::string encode(const juce::PluginDescription& description);
    static std::optional<juce::PluginDescription> decode(const void* data, std::size_t size);
};

}  // namespace brisant
