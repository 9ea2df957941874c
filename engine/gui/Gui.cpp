#include "gui/Gui.h"

#include "core/EventManager.h"
#include "core/Log.h"
#include "gui/ConsoleLine.h"
#include "gui/GuiFonts.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <string>
#include <system_error>

namespace brisant {

namespace {

constexpr const char* kTitle = "Olvanta: 音频控制面板";
constexpr int kWidth = 540;
constexpr int kHeight = 320;
constexpr int kLeft = 100;
constexpr int kTop = 100;
constexpr float kClearColour[] = {114 / 255.0f, 140 / 255.0f, 153 / 255.0f, 1.0f};

constexpr const char* kShownLine = "{ \"event\": \"shown\" }";
constexpr const char* kHiddenLine = "{ \"event\": \"hidden\" }";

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

}  // namespace

struct Gui::Window {
    GLFWwindow* handle = nullptr;
    GuiFonts fonts;
};

Gui::Gui(EventManager& events, Drawable* audioPanel, Drawable* pluginPanel)
    : audioPanel(audioPanel), pluginPanel(pluginPanel), events(&events)
{
    events.subscribe("RequestShowGuiEvent", [this](const std::shared_ptr<Event>&) { show(); });
    events.subscribe("RequestHideGuiEvent", [this](const std::shared_ptr<Event>&) { hide(); });
}

Gui::~Gui()
{
    hide();
}

bool Gui::createWindow()
{
    lastGlfwError = 0;
    lastGlfwDescription.clear();
    glfwSetErrorCallback(onGlfwError);
    GLFWwindow* handle = nullptr;
    if (glfwInit() == GLFW_TRUE) {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        glfwWindowHint(GLFW_DEPTH_BITS, 16);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
        glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
        glfwWindowHintString(GLFW_X11_CLASS_NAME, kTitle);
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kTitle);
        handle = glfwCreateWindow(kWidth, kHeight, kTitle, nullptr, nullptr);
        if (handle != nullptr) {
            glfwMakeContextCurrent(handle);
            if (!hasOpenGl3()) {
                glfwDestroyWindow(handle);
                handle = nullptr;
                lastGlfwError = GLFW_VERSION_UNAVAILABLE;
            }
        }
    }
    if (handle == nullptr) {
        if (!lastGlfwDescription.empty())
            log::err("Cannot open the settings window: {}", lastGlfwDescription);
        writeConsoleLine(std::string("-- failed to createdevice: ") + failureWord(lastGlfwError) + " " +
                         std::to_string(lastGlfwError));
        writeConsoleLine("0");
        glfwTerminate();
        writeConsoleLine("Failed to create d3d device: 0");
        return false;
    }
    writeConsoleLine("1");
    window = std::make_unique<Window>();
    window->handle = handle;
    return true;
}

void Gui::show()
{
    if (window) {
        writeConsoleLine("Window object existing... skip");
        return;
    }
    if (!createWindow())
        return;
    GLFWwindow* handle = window->handle;
    // Frames come from the loop timer; waiting for vertical sync would stall the loop.
    glfwSwapInterval(0);
    glfwSetWindowPos(handle, kLeft, kTop);
    glfwShowWindow(handle);
    writeConsoleLine(kShownLine);

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsLight();
    ImGui_ImplGlfw_InitForOpenGL(handle, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    const GuiFonts::Loaded fonts = window->fonts.load(*io.Fonts, cwd);
    io.Fonts->Build();
    defaultFont = fonts.defaultFont;
    textFont = fonts.text ? fonts.text : defaultFont;
    iconFont = fonts.icons ? fonts.icons : defaultFont;
    iconGlyphs = fonts.icons != nullptr;
    writeConsoleLine(kShownLine);
}

void Gui::hide()
{
    if (window) {
        glfwMakeContextCurrent(window->handle);
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();  // writes imgui.ini
        glfwDestroyWindow(window->handle);
        glfwTerminate();
        window.reset();
        textFont = defaultFont = iconFont = nullptr;
        iconGlyphs = false;
    }
    writeConsoleLine(kHiddenLine);
}

void Gui::renderFrame()
{
    if (!window)
        return;
    glfwPollEvents();
    // The close button only hides the window; nothing goes to the event bus.
    if (glfwWindowShouldClose(window->handle)) {
        hide();
        return;
    }
    drawFrame();
}

void Gui::drawFrame()
{
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::StyleColorsLight();

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
    ImGui::SetNextWindowBgAlpha(1.0f);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse;
    ImGui::Begin("Audio", nullptr, flags);
    if (ImGui::BeginTabBar("Tabs")) {
        if (ImGui::BeginTabItem("音频设备")) {
            if (audioPanel)
                audioPanel->draw(*this);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("VST3插件")) {
            pluginFormat = 0;
            if (pluginPanel)
                pluginPanel->draw(*this);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    ImGui::End();
    ImGui::Render();

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window->handle, &width, &height);
    glViewport(0, 0, width, height);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window->handle);
}

}  // namespace brisant
