// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <imgui.h>

#include <cstddef>
#include <deque>

struct GLFWwindow;

namespace brisant {

// Dear ImGui's GLFW back-end (1.86) reads where the pointer is when a frame starts, and of the
// buttons only whether one went down since the last frame. When frames come late (a loaded
// machine starves the window thread), a click and the move away after it fall into one frame,
// and the click counts where the pointer went, not where it was pressed: the button under it
// never sees it. MouseReplay keeps each button event with the pointer's position at that moment,
// in order, and gives each frame one of them, as later back-ends' input queue does.
//
// Threads: the window thread (GLFW calls the callbacks from glfwPollEvents there).
class MouseReplay {
public:
    // Installs its callbacks on window; before the back-end installs its own, which call them.
    void attach(GLFWwindow* window);
    // After the back-end's frame start: the oldest event not given to a frame yet sets io's
    // pointer position and buttons. Without events waiting, io keeps what the back-end read.
    void apply(ImGuiIO& io);

    // Events beyond this many, waiting for frames, push the oldest out.
    static constexpr std::size_t kMaxEvents = 64;

private:
    struct Event {
        int button;
        bool pressed;
        ImVec2 position;
    };
    static void onCursorPos(GLFWwindow* window, double x, double y);
    static void onMouseButton(GLFWwindow* window, int button, int action, int mods);

    std::deque<Event> events;
    ImVec2 position{-1, -1};
    bool positionKnown = false;
    bool down[ImGuiMouseButton_COUNT] = {};  // as the events given to frames left the buttons
};

}  // namespace brisant
