// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/WindowInput.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <vector>

namespace brisant {
namespace {

// Feeds hand-made window messages to WindowInput and checks what Dear ImGui's input state holds
// after each apply(). The helpers here build the messages, and the fixture's frames() queues them
// all before the first frame runs, as if they had arrived between two frames. No window is opened;
// only a Dear ImGui context is needed.
WindowMessage event(WindowMessageType type, int code, int value, double x = 0, double y = 0)
{
    WindowMessage message;
    message.type = type;
    message.code = code;
    message.value = value;
    message.x = x;
    message.y = y;
    return message;
}

WindowMessage moveTo(double x, double y)
{
    return event(WindowMessageType::cursorPosition, 0, 0, x, y);
}

WindowMessage button(int pressed)
{
    return event(WindowMessageType::mouseButton, 0, pressed);
}

WindowMessage key(int code, int action)
{
    return event(WindowMessageType::key, code, action);
}

// What one frame saw.
struct Frame {
    ImVec2 position;
    bool left;
    bool space;
};

// Each test gets a new context and a new WindowInput, but within a test both keep their state from
// one frames() call to the next, which some tests build on.
class WindowInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImGui::CreateContext();
        WindowInput::configure(ImGui::GetIO());
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // Hands all events over between two frames, then runs frames until the input is used up.
    std::vector<Frame> frames(const std::vector<WindowMessage>& events, int count)
    {
        for (const WindowMessage& message : events)
            input.take(message);
        std::vector<Frame> seen;
        ImGuiIO& io = ImGui::GetIO();
        // ImGui::NewFrame() is not called, so the values are just what apply() wrote; they are
        // copied because the next round overwrites them.
        for (int i = 0; i < count; ++i) {
            input.apply(io);
            seen.push_back({io.MousePos, io.MouseDown[0], io.KeysDown[GLFW_KEY_SPACE]});
        }
        return seen;
    }

    WindowInput input;
};

TEST_F(WindowInputTest, AClickBetweenTwoFramesIsSeenWhereItHappenedAndReleasedAfter)
{
    // On a loaded machine a click and the move away after it fall between two frames.
    const auto seen = frames({event(WindowMessageType::cursorInside, 0, 1), moveTo(10, 20), button(1), moveTo(30, 40),
                              button(0), moveTo(300, 200)},
                             3);
    // Frame 0 stops after the press at (10, 20), frame 1 takes the move to (30, 40) and the
    // release, and frame 2 is left with the last move.
    EXPECT_EQ((std::vector<bool>{seen[0].left, seen[1].left, seen[2].left}), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(seen[0].position.x, 10);
    EXPECT_EQ(seen[0].position.y, 20);
    EXPECT_EQ(seen[1].position.x, 30);  // the release where the pointer was then
    EXPECT_EQ(seen[2].position.x, 300);
}

TEST_F(WindowInputTest, AKeyPressedAndReleasedBetweenTwoFramesIsDownForOneFrame)
{
    // The first apply() stops before the release because it has just taken the press; the second
    // one takes it.
    const auto seen = frames({key(GLFW_KEY_SPACE, 1), key(GLFW_KEY_SPACE, 0)}, 2);
    EXPECT_TRUE(seen[0].space);
    EXPECT_FALSE(seen[1].space);
    // Repeats keep it down; a key code beyond Dear ImGui's table is dropped.
    const auto held = frames({key(GLFW_KEY_SPACE, 1), key(GLFW_KEY_SPACE, 2), key(100000, 1)}, 1);
    EXPECT_TRUE(held[0].space);
}

TEST_F(WindowInputTest, ThePointerCountsOnlyOverTheWindowOrWithTheFocus)
{
    const auto outside = frames({moveTo(5, 5), event(WindowMessageType::cursorInside, 0, 0)}, 1);
    EXPECT_EQ(outside[0].position.x, -FLT_MAX);
    // No move is sent here: the 5 expected below is the position remembered from the first call,
    // when the pointer was hidden from Dear ImGui.
    const auto focused = frames({event(WindowMessageType::focus, 0, 1)}, 1);
    EXPECT_EQ(focused[0].position.x, 5);
}

TEST_F(WindowInputTest, ModifiersFollowTheirKeys)
{
    frames({key(GLFW_KEY_RIGHT_CONTROL, 1), key(GLFW_KEY_LEFT_SHIFT, 1)}, 1);
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_TRUE(io.KeyCtrl && io.KeyShift && !io.KeyAlt);
    // Only Ctrl is released; Shift is still down from the first call because KeysDown carries
    // over.
    frames({key(GLFW_KEY_RIGHT_CONTROL, 0)}, 1);
    EXPECT_TRUE(!io.KeyCtrl && io.KeyShift);
}

}  // namespace
}  // namespace brisant
