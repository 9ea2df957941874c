// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/WindowInput.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cfloat>

namespace brisant {

namespace {

// Queues the window's input messages and replays them into ImGuiIO frame by frame: take() keeps
// the input types, and apply() drains the queue from the front until it is empty, a mouse button
// event was taken or a key release has to wait. Pointer, focus and buttons are remembered in the
// object between frames, but held keys live in io.KeysDown itself, so apply() relies on getting
// the same ImGuiIO each time. That table is indexed by GLFW key code, which is why configure() has
// to run on the context first.
constexpr int kKeys = static_cast<int>(sizeof(ImGuiIO::KeysDown) / sizeof(ImGuiIO::KeysDown[0]));

// Works from the key table, not from the event, so letting go of one Ctrl key while the other is
// still held leaves KeyCtrl set.
void updateModifiers(ImGuiIO& io)
{
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

}  // namespace

void WindowInput::configure(ImGuiIO& io)
{
    io.BackendPlatformName = "brisant-window";
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
    io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
    io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
    io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
    io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
    io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
    io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

void WindowInput::take(const WindowMessage& message)
{
    switch (message.type) {
    case WindowMessageType::cursorPosition:
    case WindowMessageType::mouseButton:
    case WindowMessageType::scroll:
    case WindowMessageType::key:
    case WindowMessageType::character:
    case WindowMessageType::focus:
    case WindowMessageType::cursorInside:
        if (events.size() == kMaxEvents)
            events.pop_front();
        events.push_back(message);
        break;
    default: break;
    }
}

void WindowInput::apply(ImGuiIO& io)
{
    // Covers this call only. A release left at the front of the queue meets an empty set in the
    // next frame and goes through.
    std::bitset<kKeys> pressedNow;
    bool button = false;
    while (!events.empty() && !button) {
        // A copy, because pop_front() below destroys the queued element while the switch still
        // needs it.
        const WindowMessage event = events.front();
        // The range check has to precede the indexing of pressedNow and KeysDown; GLFW reports
        // keys it cannot name as -1.
        const bool knownKey = event.type == WindowMessageType::key && event.code >= 0 && event.code < kKeys;
        // This frame sees the key down; its release goes to the next one.
        if (knownKey && event.value == 0 && pressedNow[static_cast<std::size_t>(event.code)])
            break;
        events.pop_front();
        switch (event.type) {
        case WindowMessageType::cursorPosition:
            position = ImVec2(static_cast<float>(event.x), static_cast<float>(event.y));
            break;
        case WindowMessageType::cursorInside: inside = event.value != 0; break;
        case WindowMessageType::focus:
            focused = event.value != 0;
            io.AddFocusEvent(focused);
            break;
        case WindowMessageType::scroll:
            // Offsets add up, so two scroll events of 1 taken in one frame count as 2.
            io.MouseWheelH += static_cast<float>(event.x);
            io.MouseWheel += static_cast<float>(event.y);
            break;
        case WindowMessageType::character:
            // A negative code would turn into a huge value in the cast to unsigned.
            if (event.code > 0)
                io.AddInputCharacter(static_cast<unsigned>(event.code));
            break;
        case WindowMessageType::key:
            if (knownKey) {
                io.KeysDown[event.code] = event.value != 0;
                // A repeat (2) keeps the key down but is not recorded here, so a repeat and a
                // release may both be taken in one frame if the press came in an earlier one.
                if (event.value == 1)
                    pressedNow.set(static_cast<std::size_t>(event.code));
                updateModifiers(io);
            }
            break;
        case WindowMessageType::mouseButton:
            if (event.code >= 0 && event.code < ImGuiMouseButton_COUNT)
                down[event.code] = event.value != 0;
            // The button's frame sees the pointer where it was when the button went.
            button = true;
            break;
        default: break;
        }
    }
    // As Dear ImGui's GLFW back-end: the pointer counts while it is over the window or the window
    // has the focus.
    io.MousePos = button || inside || focused ? position : ImVec2(-FLT_MAX, -FLT_MAX);
    // Copied from down[] every frame, so a held button stays down without new events.
    for (int i = 0; i < ImGuiMouseButton_COUNT; ++i)
        io.MouseDown[i] = down[i];
}

}  // namespace brisant
