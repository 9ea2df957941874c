// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <imgui.h>

namespace brisant {

// The icon beside each slot: one look for the chain's first slot and one for every later slot,
// each filled when the slot holds a plugin and outlined when it is empty.
//
// Threads: main thread, inside a Dear ImGui frame.
class SlotIcon {
public:
    // Code point of the icon in the icon font.
    static ImWchar glyph(bool firstSlot, bool occupied);

    // Draws the icon with draw-list primitives into the square of the given edge at topLeft, in
    // colour. Stands in for the glyph when no icon font is loaded.
    static void draw(ImDrawList& drawList, ImVec2 topLeft, float edge, bool firstSlot, bool occupied, ImU32 colour);

    // One icon as an item at the cursor, the size and place of a glyph of the current font: the
    // glyph itself from iconFont when it holds the icons, the primitives otherwise.
    static void item(ImFont* iconFont, bool iconGlyphs, bool firstSlot, bool occupied);
};

}  // namespace brisant
