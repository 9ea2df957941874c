// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/tests/HeadlessImGui.h"
#include "plugins/ui/SlotIcon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace brisant {
namespace {

// Pixels of the square [topLeft, topLeft + edge) covered by the triangles added to the draw list
// since firstIndex (anti-aliasing is off, so every triangle is solid), and whether any triangle
// reaches outside the square.
struct Coverage {
    // Checks the icon shapes by painting their triangles into a small pixel grid instead of
    // comparing coordinates. For each edge length the four states are drawn at the same spot,
    // rasterize turns the triangles each one added into a Coverage, and difference counts the
    // pixels in which two of them disagree. A second test covers item and the room it takes in a
    // line of text. The grid is stored row by row, so pixel (x, y) is at y * edge + x.
    std::vector<bool> pixels;
    bool outside = false;
    int count() const { return static_cast<int>(std::count(pixels.begin(), pixels.end(), true)); }
};

Coverage rasterize(const ImDrawList& list, int firstIndex, ImVec2 topLeft, int edge)
{
    Coverage coverage;
    coverage.pixels.assign(static_cast<std::size_t>(edge * edge), false);
    // Twice the signed area of the triangle a, b, p; its sign tells on which side of the line from
    // a to b the point lies. For a (0, 0), b (4, 0) and p (0.5, 0.5) it is 4 * 0.5 - 0 = 2.
    auto side = [](ImVec2 a, ImVec2 b, ImVec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); };
    for (int i = firstIndex; i + 2 < list.IdxBuffer.Size; i += 3) {
        const ImVec2 a = list.VtxBuffer[list.IdxBuffer[i]].pos;
        const ImVec2 b = list.VtxBuffer[list.IdxBuffer[i + 1]].pos;
        const ImVec2 c = list.VtxBuffer[list.IdxBuffer[i + 2]].pos;
        for (const ImVec2& v : {a, b, c}) {
            if (v.x < topLeft.x - 0.01f || v.y < topLeft.y - 0.01f || v.x > topLeft.x + edge + 0.01f ||
                v.y > topLeft.y + edge + 0.01f)
                coverage.outside = true;
        }
        for (int y = 0; y < edge; ++y) {
            for (int x = 0; x < edge; ++x) {
                const ImVec2 p(topLeft.x + x + 0.5f, topLeft.y + y + 0.5f);
                const float s1 = side(a, b, p), s2 = side(b, c, p), s3 = side(c, a, p);
                // A point is inside when it lies on the same side of all three edges; both signs
                // are accepted because triangles may wind either way.
                if ((s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0))
                    coverage.pixels[static_cast<std::size_t>(y * edge + x)] = true;
            }
        }
    }
    return coverage;
}

int difference(const Coverage& a, const Coverage& b)
{
    int differing = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        differing += a.pixels[i] != b.pixels[i];
    return differing;
}

TEST(SlotIconTest, FourStatesAreDistinctAndStayInTheGlyphSquare)
{
    HeadlessImGui imgui;
    // Set before the frame begins, because NewFrame passes these switches on to the draw lists;
    // smoothed edges would add faint triangles that count as full pixels.
    ImGui::GetStyle().AntiAliasedLines = false;
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    ImGui::GetStyle().AntiAliasedFill = false;

    // The text font's glyph square with the icon font, and the default font's.
    for (const int edge : {16, 14, 11}) {
        SCOPED_TRACE(edge);
        std::vector<Coverage> icons;  // first empty, first occupied, later empty, later occupied
        imgui.frame([&] {
            ImDrawList& list = *ImGui::GetWindowDrawList();
            const ImVec2 topLeft(40, 30);
            for (const bool first : {true, false}) {
                for (const bool occupied : {false, true}) {
                    // Marks where this icon starts, leaving out what the window and the earlier
                    // icons put into the same list.
                    const int firstIndex = list.IdxBuffer.Size;
                    // Edges 16 and 14 get the 1.5 stroke in draw and edge 11 the 1.0 stroke, so
                    // both widths are covered.
                    SlotIcon::draw(list, topLeft, static_cast<float>(edge), first, occupied, IM_COL32_WHITE);
                    icons.push_back(rasterize(list, firstIndex, topLeft, edge));
                }
            }
        });
        ASSERT_EQ(icons.size(), 4u);
        for (std::size_t i = 0; i < icons.size(); ++i) {
            EXPECT_FALSE(icons[i].outside) << "icon " << i;
            EXPECT_GT(icons[i].count(), edge) << "icon " << i << " is hardly visible";
            // An eighth of the square is 32 pixels at edge 16, 24 at 14 and 15 at 11.
            for (std::size_t j = i + 1; j < icons.size(); ++j)
                EXPECT_GE(difference(icons[i], icons[j]), edge * edge / 8) << "icons " << i << " and " << j;
        }
        // Filled means occupied, at a glance.
        EXPECT_GT(icons[1].count(), icons[0].count() * 3 / 2);
        EXPECT_GT(icons[3].count(), icons[2].count() * 3 / 2);
    }
}

TEST(SlotIconTest, ItemTakesAGlyphsPlaceSoTheLabelFollowsOnTheLine)
{
    HeadlessImGui imgui;
    ImVec2 iconSize, iconMin, labelMin;
    float fontSize = 0;
    imgui.frame([&] {
        fontSize = ImGui::GetFontSize();
        SlotIcon::item(nullptr, false, true, true);
        // Item queries describe the last item, so size and position must be read before the label
        // is added.
        iconSize = ImGui::GetItemRectSize();
        iconMin = ImGui::GetItemRectMin();
        ImGui::SameLine();
        ImGui::TextUnformatted("slot");
        labelMin = ImGui::GetItemRectMin();
    });
    EXPECT_FLOAT_EQ(iconSize.x, fontSize);
    EXPECT_FLOAT_EQ(iconSize.y, fontSize);
    EXPECT_FLOAT_EQ(labelMin.y, iconMin.y);
    EXPECT_GT(labelMin.x, iconMin.x + fontSize);
}

}  // namespace
}  // namespace brisant
