// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/GuiWindow.h"

#include "core/Log.h"
#include "gui/ConsoleLine.h"
#include "gui/XConnectionGuard.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <csetjmp>
#include <filesystem>
#include <string>
#include <system_error>

namespace brisant {

namespace {

constexpr const char* kTitle = "Olvanta: 音频控制面板";
constexpr int kLeft = 100;
constexpr int kTop = 100;
constexpr float kClearColour[] = {114 / 255.0f, 140 / 255.0f, 153 / 255.0f, 1.0f};

// The last error GLFW reported; GLFW reports through a callback only.
int lastGlfwError = 0;
std::string lastGlfwDescription;

void onGlfwError(int code, const char* description)
{
    lastGlfwError = code;
    lastGlfwDescription = description ? description : "";
}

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
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    return version != nullptr && version[0] >= '3' && version[0] <= '9';
}

// GLFW's start-up and the native window, shown (no GL context: frames are drawn off screen and put
// into it, see OffscreenGl). Null when GLFW or the window failed, or when the connection was
// lost meanwhile (XConnectionGuard::takeLoss tells). A loss inside GLFW comes back here by
// longjmp over GLFW's and Xlib's frames only; glfwInit starts from scratch each time, so its
// half-made state is simply dropped, and the Display it opened is closed here.
GLFWwindow* openGlfwWindow()
{
    std::jmp_buf escape;
    volatile bool started = false;
    if (setjmp(escape) != 0) {
        if (started)
            glfwTerminate();
        else
            XConnectionGuard::closeAbandonedDisplay();
        return nullptr;
    }
    XConnectionGuard::escapeOnLoss(&escape);
    GLFWwindow* handle = nullptr;
    if (glfwInit() == GLFW_TRUE) {
        started = true;
        XConnectionGuard::install();
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
        glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
        glfwWindowHintString(GLFW_X11_CLASS_NAME, kTitle);
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kTitle);
        handle = glfwCreateWindow(GuiWindow::kWidth, GuiWindow::kHeight, kTitle, nullptr, nullptr);
        // Showing waits for the server's answer, and on a connection lost before it GLFW would
        // wait for good.
        if (handle != nullptr && !XConnectionGuard::lossPending()) {
            glfwSetWindowPos(handle, kLeft, kTop);
            glfwShowWindow(handle);
        }
    }
    XConnectionGuard::escapeOnLoss(nullptr);
    return handle;
}

}  // namespace

std::unique_ptr<GuiWindow> GuiWindow::open()
{
    lastGlfwError = 0;
    lastGlfwDescription.clear();
    // What an earlier display left behind belongs to it.
    XConnectionGuard::takeLoss();
    XConnectionGuard::takeOtherError();
    XConnectionGuard::install();
    glfwSetErrorCallback(onGlfwError);
    std::unique_ptr<GuiWindow> window(new GuiWindow);
    std::string glError;
    GLFWwindow* handle = nullptr;
    // The GL context needs no display: without one the window is not even tried.
    if (window->gl.create(kWidth, kHeight, glError) && hasOpenGl3()) {
        handle = openGlfwWindow();
        XConnectionGuard::install();
    } else {
        if (glError.empty())
            glError = "no OpenGL 3";
        lastGlfwError = GLFW_VERSION_UNAVAILABLE;
    }
    const std::string lost = XConnectionGuard::takeLoss();
    if (!lost.empty()) {
        // The display went away while the window was being made: as if there was none.
        if (handle != nullptr)
            glfwDestroyWindow(handle);
        handle = nullptr;
        lastGlfwError = GLFW_PLATFORM_ERROR;
    }
    if (handle == nullptr) {
        if (!lost.empty())
            log::err("Cannot open the settings window: {}", lost);
        else if (!glError.empty())
            log::err("Cannot open the settings window: {}", glError);
        else if (!lastGlfwDescription.empty())
            log::err("Cannot open the settings window: {}", lastGlfwDescription);
        writeConsoleLine(std::string("-- failed to createdevice: ") + failureWord(lastGlfwError) + " " +
                         std::to_string(lastGlfwError));
        writeConsoleLine("0");
        window.reset();
        XConnectionGuard::forgetConnection();
        glfwTerminate();
        writeConsoleLine("Failed to create d3d device: 0");
        return nullptr;
    }
    writeConsoleLine("1");
    window->handle = handle;
    window->blit = std::make_unique<WindowBlit>(handle, kWidth, kHeight);
    writeConsoleLine(kShownLine);

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsLight();
    window->mouse.attach(handle);
    ImGui_ImplGlfw_InitForOther(handle, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    const GuiFonts::Loaded fonts = window->fontFiles.load(*io.Fonts, cwd);
    io.Fonts->Build();
    Fonts& loaded = window->loadedFonts;
    loaded.fallback = fonts.defaultFont;
    loaded.text = fonts.text ? fonts.text : fonts.defaultFont;
    loaded.icons = fonts.icons ? fonts.icons : fonts.defaultFont;
    loaded.iconGlyphs = fonts.icons != nullptr;
    return window;
}

GuiWindow::~GuiWindow()
{
    if (handle == nullptr)
        return;  // never opened: nothing of GLFW or Dear ImGui to end
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();  // writes imgui.ini
    blit.reset();
    glfwDestroyWindow(handle);
    // Ends GLFW's connection to the X server: a hidden window costs nothing, and the next show
    // opens the display afresh (a lost server may be back, or another one up).
    XConnectionGuard::forgetConnection();
    glfwTerminate();
    // Failures the teardown met on a lost window are that window's.
    XConnectionGuard::takeLoss();
    XConnectionGuard::takeOtherError();
}

bool GuiWindow::lost()
{
    const std::string loss = XConnectionGuard::takeLoss();
    if (loss.empty())
        return false;
    log::err("Settings window lost, hiding it: {}", loss);
    return true;
}

bool GuiWindow::poll()
{
    XConnectionGuard::install();
    glfwPollEvents();
    if (lost())
        return false;
    if (const std::string error = XConnectionGuard::takeOtherError(); !error.empty() && !otherErrorLogged) {
        log::warn("Settings window: {} (further errors of this window are not logged)", error);
        otherErrorLogged = true;
    }
    // The close button only hides the window; nothing goes to the event bus.
    if (glfwWindowShouldClose(handle))
        return false;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // A window or connection lost just now leaves GLFW's answers undefined (Xlib does not fill
    // in what a failed request asked for); the window cannot change its size anyway.
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    mouse.apply(io);
    return !lost();
}

bool GuiWindow::present()
{
    glViewport(0, 0, kWidth, kHeight);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    gl.read(blit->frame());
    blit->put();
    return !lost();
}

}  // namespace brisant
