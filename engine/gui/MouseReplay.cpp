// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/MouseReplay.h"

#include <GLFW/glfw3.h>

#include <algorithm>

namespace brisant {

// Queues mouse button changes from GLFW callbacks and hands them to Dear ImGui one per frame. The
// callbacks find the object through the window's user pointer, so it must stay alive and keep that
// pointer while they can run. A press and release between two frames thus reach two successive
// apply calls, each with its own position.
void MouseReplay::attach(GLFWwindow* window)
{
    glfwSetWindowUserPointer(window, this);
    glfwSetCursorPosCallback(window, onCursorPos);
    glfwSetMouseButtonCallback(window, onMouseButton);
}

void MouseReplay::onCursorPos(GLFWwindow* window, double x, double y)
{
    auto* self = static_cast<MouseReplay*>(glfwGetWindowUserPointer(window));
    self->position = ImVec2(static_cast<float>(x), static_cast<float>(y));
    self->positionKnown = true;
}

void MouseReplay::onMouseButton(GLFWwindow* window, int button, int action, int)
{
    auto* self = static_cast<MouseReplay*>(glfwGetWindowUserPointer(window));
    // The button later indexes down, so numbers from ImGuiMouseButton_COUNT (5) up are dropped.
    if (button < 0 || button >= ImGuiMouseButton_COUNT || (action != GLFW_PRESS && action != GLFW_RELEASE))
        return;
    if (!self->positionKnown) {
        // No motion seen since the window opened: where the pointer is now is the best there is.
        double x = 0;
        double y = 0;
        glfwGetCursorPos(window, &x, &y);
        self->position = ImVec2(static_cast<float>(x), static_cast<float>(y));
        self->positionKnown = true;
    }
    if (self->events.size() == kMaxEvents)
        self->events.pop_front();
    self->events.push_back({button, action == GLFW_PRESS, self->position});
}

void MouseReplay::apply(ImGuiIO& io)
{
    if (events.empty()) {
        // Keeps down in step with the back-end, so the next event changes one button and leaves
        // the others as they were.
        std::copy(std::begin(io.MouseDown), std::begin(io.MouseDown) + ImGuiMouseButton_COUNT, down);
        return;
    }
    const Event event = events.front();
    events.pop_front();
    down[event.button] = event.pressed;
    io.MousePos = event.position;
    std::copy(down, down + ImGuiMouseButton_COUNT, io.MouseDown);
}

}  // namespace brisant
