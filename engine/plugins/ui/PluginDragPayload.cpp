// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/PluginDragPayload.h"

#include <imgui.h>

#include <cstring>

namespace brisant {

// Carries a plugin description through a Dear ImGui drag as bytes, so the drop rebuilds it without
// looking at the list it came from. While a row is dragged, offer encodes the description once and
// afterwards only renews the payload; on the target, accept hands the delivered bytes to decode.
// Encode and decode share one layout (name, NUL, XML, NUL) and must change together. An End call
// may follow only a Begin call that returned true.
void PluginDragPayload::offer(const juce::PluginDescription& description)
{
    if (!ImGui::BeginDragDropSource())
        return;
    const ImGuiPayload* current = ImGui::GetDragDropPayload();
    if (current == nullptr || current->DataFrameCount == -1) {
        const std::string payload = encode(description);
        ImGui::SetDragDropPayload(type, payload.data(), payload.size(), ImGuiCond_Once);
        current = ImGui::GetDragDropPayload();
    } else {
        // Keeps the payload alive without touching it: the row under the mouse may show another
        // plugin by now.
        ImGui::SetDragDropPayload(type, nullptr, 0, ImGuiCond_Once);
    }
    // The text drawn stops at the first NUL, so the preview shows the plugin name without the XML
    // behind it.
    if (current != nullptr && current->IsDataType(type) && current->Data != nullptr)
        ImGui::TextUnformatted(static_cast<const char*>(current->Data));
    ImGui::EndDragDropSource();
}

std::optional<juce::PluginDescription> PluginDragPayload::accept()
{
    if (!ImGui::BeginDragDropTarget())
        return std::nullopt;
    std::optional<juce::PluginDescription> dropped;
    if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(type))
        dropped = decode(payload->Data, static_cast<std::size_t>(payload->DataSize));
    ImGui::EndDragDropTarget();
    return dropped;
}

std::string PluginDragPayload::encode(const juce::PluginDescription& description)
{
    const auto xml = description.createXml()->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader());
    std::string payload = description.name.toStdString();
    payload.push_back('\0');
    payload += xml.toStdString();
    payload.push_back('\0');
    return payload;
}

std::optional<juce::PluginDescription> PluginDragPayload::decode(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return std::nullopt;
    const auto* bytes = static_cast<const char*>(data);
    const auto* nameEnd = static_cast<const char*>(std::memchr(bytes, '\0', size));
    if (nameEnd == nullptr)
        return std::nullopt;
    const char* xmlStart = nameEnd + 1;
    const std::size_t xmlSize = size - static_cast<std::size_t>(xmlStart - bytes);
    // For "Gain" the first NUL is at offset 4, the XML starts at 5 and xmlSize is size - 5;
    // strnlen stays within that even if the closing NUL is absent.
    const auto xml = juce::parseXML(juce::String::fromUTF8(xmlStart, static_cast<int>(strnlen(xmlStart, xmlSize))));
    juce::PluginDescription description;
    if (xml == nullptr || !description.loadFromXml(*xml))
        return std::nullopt;
    return description;
}

}  // namespace brisant
