// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

// A Dear ImGui context without a window or renderer: frames are built and their draw lists read
// back, with the mouse driven through the IO structure.
class HeadlessImGui {
public:
    HeadlessImGui()
    {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(540, 320);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // One frame with body drawn into a full-size window.
    template <typename Body>
    void frame(Body&& body)
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        body();
        ImGui::End();
        ImGui::Render();
    }

    void mouse(ImVec2 position, bool down)
    {
        ImGui::GetIO().MousePos = position;
        ImGui::GetIO().MouseDown[0] = down;
    }

private:
    ImGuiContext* context = nullptr;
};
