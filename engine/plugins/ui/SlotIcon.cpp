// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/SlotIcon.h"

#include <imgui_internal.h>

namespace brisant {

// Shows one of four slot icons, picked by two flags: first or later slot, occupied or empty. item
// prints the code point from glyph when it is given an icon font that has the glyphs; otherwise it
// reserves a square of the font size and lets draw fill it with shapes. draw only adds to the draw
// list and does not move the cursor.
ImWchar SlotIcon::glyph(bool firstSlot, bool occupied)
{
    if (firstSlot)
        return occupied ? 0xEA16 : 0xEA15;
    return occupied ? 0xEA18 : 0xEA17;
}

void SlotIcon::draw(ImDrawList& drawList, ImVec2 topLeft, float edge, bool firstSlot, bool occupied, ImU32 colour)
{
    const float inset = edge * 0.15f;
    const float stroke = edge >= 12.0f ? 1.5f : 1.0f;
    const float middle = topLeft.y + edge * 0.5f;
    if (firstSlot) {
        // The chain starts here: a plain block.
        const ImVec2 from(topLeft.x + inset, topLeft.y + inset);
        const ImVec2 to(topLeft.x + edge - inset, topLeft.y + edge - inset);
        const float rounding = edge * 0.18f;
        if (occupied)
            drawList.AddRectFilled(from, to, colour, rounding);
        else
            drawList.AddRect(from, to, colour, rounding, 0, stroke);
        return;
    }
    // A later link of the chain: a ring hanging on a line from the previous slot.
    const float radius = edge * 0.3f;
    // With edge 16 the inset is 2.4 and the radius 4.8, so the centre lies 8.8 from the left and
    // the ring ends at 13.6, as the block does.
    const ImVec2 centre(topLeft.x + edge - inset - radius, middle);
    drawList.AddLine(ImVec2(topLeft.x + inset * 0.5f, middle), ImVec2(centre.x - radius, middle), colour, stroke);
    // An outline is centred on its path, so taking half a stroke off the radius gives both states
    // the same outer size.
    if (occupied)
        drawList.AddCircleFilled(centre, radius, colour, 20);
    else
        drawList.AddCircle(centre, radius - stroke * 0.5f, colour, 20, stroke);
}

void SlotIcon::item(ImFont* iconFont, bool iconGlyphs, bool firstSlot, bool occupied)
{
    if (iconGlyphs && iconFont != nullptr) {
        char text[5] = {};
        ImTextCharToUtf8(text, glyph(firstSlot, occupied));
        ImGui::PushFont(iconFont);
        ImGui::TextUnformatted(text);
        ImGui::PopFont();
        return;
    }
    const float edge = ImGui::GetFontSize();
    // Read before Dummy, which moves the cursor on.
    const ImVec2 topLeft = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(edge, edge));
    draw(*ImGui::GetWindowDrawList(), topLeft, edge, firstSlot, occupied, ImGui::GetColorU32(ImGuiCol_Text));
}

}  // namespace brisant
