// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "gui/WindowMessage.h"

#include <imgui.h>

#include <bitset>
#include <cstddef>
#include <deque>

namespace brisant {

// The window process's input messages, handed to Dear ImGui 1.86 as its GLFW back-end did, but
// in order and without losing what falls between two frames: a frame can come late on a loaded
// machine, and Dear ImGui 1.86 reads only where the pointer is and which buttons and keys are
// down when a frame starts. So each frame takes the events up to and including one mouse button
// event, whose pointer position is the one the frame sees, and stops before the release of a key
// it saw pressed; what is left waits for the next frame.
//
// Threads: the window thread.
class WindowInput {
public:
    // Dear ImGui's key map for GLFW's key codes, on the current context.
    static void configure(ImGuiIO& io);

    // An input message (others are ignored).
    void take(const WindowMessage& message);
    // At the start of a frame.
    void apply(ImGuiIO& io);

    // Events beyond this many, waiting for frames, push the oldest out.
    static constexpr std::size_t kMaxEvents = 256;

private:
    std::deque<WindowMessage> events;
    ImVec2 position{-1, -1};
    bool inside = false;
    bool focused = false;
    bool down[ImGuiMouseButton_COUNT] = {};
};

}  // namespace brisant
