// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/GuiWindow.h"

#include "core/Log.h"
#include "gui/ConsoleLine.h"

// GLFW's error codes only: the failure line carries the one the window's process reported.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace brisant {

namespace {

// Draws the window's frames off screen and trades them for input with the process that owns the
// native window. Opening starts that process and a GL context, reads messages until one says the
// window is there, and only then sets up Dear ImGui. From then on poll and present take turns:
// poll empties the message queue and fills ImGuiIO, present renders, hands over the pixels and
// waits for the answer. Both read messages through drain, and handle leaves the outcome in flags
// they test afterwards. ImGui::Render has to run between the two, since present takes its draw
// data.
constexpr float kClearColour[] = {114 / 255.0f, 140 / 255.0f, 153 / 255.0f, 1.0f};

// The front-end knows these failure words from the Direct3D days; a GLFW failure maps onto the
// one that means the same.
const char* failureWord(int glfwError)
{
    switch (glfwError) {
    case GLFW_API_UNAVAILABLE:
    case GLFW_VERSION_UNAVAILABLE:
    case GLFW_FORMAT_UNAVAILABLE: return "D3DERR_NOTAVAILABLE";
    case GLFW_OUT_OF_MEMORY: return "D3DERR_OUTOFVIDEOMEMORY";
    case GLFW_INVALID_ENUM:
    case GLFW_INVALID_VALUE: return "D3DERR_INVALIDCALL";
    default: return "UNKNOWN";
    }
}

bool hasOpenGl3()
{
    // Needs a current context, as glGetString returns null without one. Only the first character
    // counts: "4.6" passes, "2.1" fails, and so does an OpenGL ES string, which starts with
    // letters.
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    return version != nullptr && version[0] >= '3' && version[0] <= '9';
}

WindowCursor cursorFor(const ImGuiIO& io)
{
    // When Dear ImGui draws the pointer itself, the native one is hidden so that two never show.
    // Shapes without a case, such as the diagonal resizes, become the arrow.
    switch (io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor()) {
    case ImGuiMouseCursor_None: return WindowCursor::hidden;
    case ImGuiMouseCursor_TextInput: return WindowCursor::text;
    case ImGuiMouseCursor_ResizeNS: return WindowCursor::resizeVertical;
    case ImGuiMouseCursor_ResizeEW: return WindowCursor::resizeHorizontal;
    case ImGuiMouseCursor_Hand: return WindowCursor::hand;
    default: return WindowCursor::arrow;
    }
}

std::string textOf(const WindowMessage& message)
{
    // Bounded by the array, so a text that fills it without a terminating zero is not read past
    // its end.
    return std::string(message.text, strnlen(message.text, sizeof message.text));
}

}  // namespace

GuiWindow::Opened GuiWindow::open(const Wait& wait, std::unique_ptr<GuiWindow>& window)
{
    std::unique_ptr<GuiWindow> made(new GuiWindow);
    // The process connects to the X server while the GL context is made.
    std::string error;
    const bool started = made->process.start(error);
    // Stands until a failure brings a code of its own: when the process cannot start, the failure
    // line ends in "UNKNOWN 65544".
    int code = GLFW_PLATFORM_ERROR;
    std::string glError;
    bool opened = false;
    if (!made->gl.create(kWidth, kHeight, glError) || !hasOpenGl3()) {
        // The GL context needs no display: without one the window is not even waited for.
        error = glError.empty() ? "no OpenGL 3" : glError;
        code = GLFW_VERSION_UNAVAILABLE;
    } else if (started) {
        while (!opened) {
            // Returning here destroys made, while the caller's window pointer stays untouched.
            if (!wait(made->process.socket()))
                return Opened::calledOff;
            WindowMessage message;
            const WindowProcess::Received received = made->process.receive(message);
            if (received == WindowProcess::Received::gone) {
                // A failed or lost message does not leave the loop; reading goes on until the
                // process is gone, and the reason it gave is kept over the one from end().
                if (error.empty())
                    error = made->process.end();
                break;
            }
            if (received == WindowProcess::Received::none)
                continue;
            if (message.type == WindowMessageType::opened)
                opened = true;
            else if (message.type == WindowMessageType::failed) {
                code = message.code;
                error = textOf(message);
            } else if (message.type == WindowMessageType::lost) {
                error = textOf(message);  // the display went away while the window was made
            } else {
                // Dear ImGui has no context yet, so handling a message here must not touch it;
                // input is applied from poll on.
                made->handle(message);
            }
        }
    }
    if (!opened) {
        log::err("Cannot open the settings window: {}", error);
        writeConsoleLine(std::string("-- failed to createdevice: ") + failureWord(code) + " " + std::to_string(code));
        writeConsoleLine("0");
        made.reset();
        writeConsoleLine("Failed to create d3d device: 0");
        return Opened::failed;
    }
    writeConsoleLine("1");
    writeConsoleLine(kShownLine);
    // Loading the fonts writes console lines too, and they have to follow the two above.
    made->startImGui();
    window = std::move(made);
    return Opened::yes;
}

void GuiWindow::startImGui()
{
    ImGui::CreateContext();
    imguiStarted = true;
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    ImGui::StyleColorsLight();
    WindowInput::configure(io);
    ImGui_ImplOpenGL3_Init("#version 130");

    // With an error code, a working directory that cannot be read gives an empty path instead of
    // an exception.
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    const GuiFonts::Loaded fonts = fontFiles.load(*io.Fonts, cwd);
    io.Fonts->Build();
    loadedFonts.fallback = fonts.defaultFont;
    loadedFonts.text = fonts.text ? fonts.text : fonts.defaultFont;
    loadedFonts.icons = fonts.icons ? fonts.icons : fonts.defaultFont;
    loadedFonts.iconGlyphs = fonts.icons != nullptr;
    // Taken after the font work, so that the first DeltaTime does not include it.
    lastFrame = std::chrono::steady_clock::now();
}

GuiWindow::~GuiWindow()
{
    // A failed or called-off open drops the object before startImGui ran. Otherwise the GL
    // back-end shuts down first, while Dear ImGui's context and the GL context, a member, both
    // still exist.
    if (!imguiStarted)
        return;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();  // writes imgui.ini
}

bool GuiWindow::drain()
{
    for (;;) {
        WindowMessage message;
        switch (process.receive(message)) {
        case WindowProcess::Received::none: return true;
        case WindowProcess::Received::gone: return gone();
        case WindowProcess::Received::message: handle(message); break;
        }
    }
}

void GuiWindow::handle(const WindowMessage& message)
{
    switch (message.type) {
    case WindowMessageType::presented: awaitingPresent = false; break;
    // The close button only hides the window; nothing goes to the event bus.
    case WindowMessageType::closeRequested: closeRequested = true; break;
    case WindowMessageType::lost: lossReason = textOf(message); break;
    case WindowMessageType::otherError:
        if (!otherErrorLogged) {
            log::warn("Settings window: {} (further errors of this window are not logged)", textOf(message));
            otherErrorLogged = true;
        }
        break;
    default: input.take(message); break;
    }
}

// Returns false whatever happened, so that callers can pass the result straight on. A reason from
// an earlier lost message is logged in preference to how the process ended.
bool GuiWindow::gone()
{
    const std::string ended = process.end();
    log::err("Settings window lost, hiding it: {}", lossReason.empty() ? ended : lossReason);
    return false;
}

bool GuiWindow::poll()
{
    // closeRequested is never cleared, so after a click on the close button each later poll fails
    // too, without the log line a loss gets.
    if (!drain() || closeRequested)
        return false;
    ImGui_ImplOpenGL3_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    const auto now = std::chrono::steady_clock::now();
    // Dear ImGui requires a positive time step, and two polls on the same clock reading would give
    // 0; they get 0.0001 s.
    io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - lastFrame).count());
    lastFrame = now;
    input.apply(io);
    return true;
}

void GuiWindow::updateCursor()
{
    const WindowCursor wanted = cursorFor(ImGui::GetIO());
    if (wanted == cursor)
        return;
    WindowMessage message;
    message.type = WindowMessageType::cursorShape;
    message.code = static_cast<std::int32_t>(wanted);
    // Remembered only once sent, so a failed send is tried again with the next frame.
    if (process.send(message))
        cursor = wanted;
}

bool GuiWindow::present(const Wait& wait)
{
    glViewport(0, 0, kWidth, kHeight);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    // glClear obeys the scissor box, so a test left on would clear only part of the target.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The pixels have to be in place before the frame message below announces them.
    gl.read(process.frame());
    updateCursor();
    WindowMessage frame;
    frame.type = WindowMessageType::frame;
    // Reading what is left first lets a lost message supply the reason. If drain finds the process
    // gone it has already called gone(), and && keeps that from running twice; either way the
    // result is false.
    if (!process.send(frame))
        return drain() && gone();
    awaitingPresent = true;
    // One drain may bring only input or a close request, so the wait repeats until presented
    // arrives. A close request seen here takes effect at the next poll.
    while (awaitingPresent) {
        if (!wait(process.socket()))
            return true;
        if (!drain())
            return false;
    }
    return true;
}

}  // namespace brisant
