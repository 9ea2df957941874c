// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioPanel.h"
#include "audio/AudioService.h"
#include "audio/tests/AudioTestSupport.h"

#include "core/EventManager.h"
#include "gui/Gui.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace brisant {
namespace {

// The panel of a real service drawn into a Dear ImGui frame without a window: what it drew is
// read back from the draw data (rectangles by their colour).
class AudioPanelTest : public ::testing::Test {
protected:
    AudioPanelTest() : audio(*uv_default_loop(), frontEnd, testing::audioSection()), panel(audio), gui(events, &panel, nullptr)
    {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(540, 320);
        io.DeltaTime = 0.1f;
        io.Fonts->AddFontDefault();
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~AudioPanelTest() override
    {
        ImGui::DestroyContext();
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    }

    struct Span {
        float left, top, right, bottom;
    };

    // One frame; returns the bounds of each filled rectangle of that colour, left to right.
    // A rounded rectangle comes back as the box of its vertices of that colour (its
    // anti-aliased fill lies half a pixel inside the rectangle).
    std::vector<Span> frame(ImU32 colour, bool rounded = false)
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(540, 320));
        ImGui::Begin("Audio", nullptr, ImGuiWindowFlags_NoTitleBar);
        panel.draw(gui);
        ImGui::End();
        ImGui::Render();
        std::vector<Span> spans;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList& list = *data->CmdLists[l];
            if (rounded) {
                for (const ImDrawVert& v : list.VtxBuffer) {
                    if (v.col != colour)
                        continue;
                    if (spans.empty())
                        spans.push_back(Span{v.pos.x, v.pos.y, v.pos.x, v.pos.y});
                    Span& s = spans[0];
                    s = Span{std::min(s.left, v.pos.x), std::min(s.top, v.pos.y), std::max(s.right, v.pos.x),
                             std::max(s.bottom, v.pos.y)};
                }
                continue;
            }
            // A filled rectangle is four vertices of one colour in a row.
            for (int v = 0; v + 3 < list.VtxBuffer.Size; ++v) {
                const ImDrawVert* q = &list.VtxBuffer[v];
                if (q[0].col != colour || q[1].col != colour || q[2].col != colour || q[3].col != colour)
                    continue;
                Span s{q[0].pos.x, q[0].pos.y, q[0].pos.x, q[0].pos.y};
                for (int k = 1; k < 4; ++k) {
                    s.left = std::min(s.left, q[k].pos.x);
                    s.right = std::max(s.right, q[k].pos.x);
                    s.top = std::min(s.top, q[k].pos.y);
                    s.bottom = std::max(s.bottom, q[k].pos.y);
                }
                spans.push_back(s);
                v += 3;
            }
        }
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.left < b.left; });
        return spans;
    }

    EventManager events;
    testing::RecordingClientOut frontEnd;
    AudioService audio;
    AudioPanel panel;
    Gui gui;
};

const ImU32 kGreen = ImColor(0.0f, 0.8f, 0.0f, 1.0f);
const ImU32 kYellow = ImColor(1.0f, 1.0f, 0.4f, 1.0f);
const ImU32 kRed = ImColor(1.0f, 0.2f, 0.2f, 1.0f);
const ImU32 kBlink = ImColor(1.0f, 0.8f, 0.0f, 1.0f);
const ImU32 kGrey = ImColor(0.5f, 0.5f, 0.5f, 1.0f);

TEST_F(AudioPanelTest, MeterBarsFollowTheLevel)
{
    struct Case {
        float level;
        int green, yellow, red;
    };
    // -12 dB, -3 dB, -36 dB, full scale, silence.
    for (const Case c : {Case{0.8f, 294, 42, 0}, Case{0.95f, 294, 105, 21}, Case{0.4f, 168, 0, 0},
                         Case{1.0f, 294, 126, 42}, Case{0.0f, 0, 0, 0}}) {
        SCOPED_TRACE(c.level);
        const auto bars = AudioPanel::meterBars(c.level);
        EXPECT_EQ(bars.green, c.green);
        EXPECT_EQ(bars.yellow, c.yellow);
        EXPECT_EQ(bars.red, c.red);
    }

    audio.meters.inputPeak = 0.8f;
    audio.meters.outputPeak[0] = 0.95f;
    const auto lamp = frame(kGrey, true);  // no stream here: the lamp is grey
    ASSERT_EQ(lamp.size(), 1u);
    EXPECT_NEAR(lamp[0].right - lamp[0].left, 18, 1);
    EXPECT_NEAR(lamp[0].bottom - lamp[0].top, 37, 1);

    const auto green = frame(kGreen);
    ASSERT_EQ(green.size(), 2u);
    const float x = green[0].left;
    const float inputTop = std::min(green[0].top, green[1].top);
    EXPECT_NEAR(x, lamp[0].left + 26, 1);
    EXPECT_NEAR(inputTop, lamp[0].top, 1);
    for (const Span& bar : green) {
        EXPECT_EQ(bar.left, x);
        EXPECT_EQ(bar.right - bar.left, 294);
        EXPECT_EQ(bar.bottom - bar.top, 17);
    }
    EXPECT_EQ(std::max(green[0].top, green[1].top), inputTop + 20) << "output meter 20 px lower";

    const auto yellow = frame(kYellow);
    ASSERT_EQ(yellow.size(), 2u);
    for (const Span& bar : yellow) {
        EXPECT_EQ(bar.left, x + 294);
        EXPECT_EQ(bar.right - bar.left, bar.top == inputTop ? 42 : 105);
    }
    const auto red = frame(kRed);
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0].left, x + 378);
    EXPECT_EQ(red[0].right - red[0].left, 21);
    EXPECT_EQ(red[0].top, inputTop + 20);
}

// A device change makes the bar left of the refresh button blink: on 0.4 s, off 0.4 s, until the
// refresh clears the change.
TEST_F(AudioPanelTest, DeviceChangeBlinksUntilRefresh)
{
    EXPECT_TRUE(frame(kBlink).empty());
    audio.deviceListener->onChange();  // what a reported notification calls
    ASSERT_TRUE(audio.deviceChanged);
    std::vector<bool> shown;
    std::optional<Span> bar;
    for (int i = 0; i < 20; ++i) {
        const auto spans = frame(kBlink);
        shown.push_back(!spans.empty());
        if (!spans.empty())
            bar = spans[0];
    }
    // Frames 0.1 s apart: the first toggle 0.4 s after the change was seen, then every 0.4 s.
    const std::vector<bool> expected{false, false, false, false, true,  true,  true,  true,  false, false,
                                     false, false, true,  true,  true,  true,  false, false, false, false};
    EXPECT_EQ(shown, expected);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->right - bar->left, 4);
    EXPECT_EQ(bar->bottom - bar->top, 22);

    audio.reinitialize();
    EXPECT_FALSE(audio.deviceChanged);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(frame(kBlink).empty());
}

}  // namespace
}  // namespace brisant
