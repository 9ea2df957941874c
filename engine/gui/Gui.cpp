#include "gui/Gui.h"

#include "core/EventManager.h"
#include "core/Log.h"
#include "gui/ConsoleLine.h"
#include "gui/GuiFonts.h"
#include "gui/MouseReplay.h"
#include "gui/OffscreenGl.h"
#include "gui/WindowBlit.h"
#include "gui/XConnectionGuard.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <chrono>
#include <csetjmp>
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
        handle = glfwCreateWindow(kWidth, kHeight, kTitle, nullptr, nullptr);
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

struct Gui::Window {
    GLFWwindow* handle = nullptr;
    GuiFonts fonts;
    OffscreenGl gl;
    std::unique_ptr<WindowBlit> blit;
    MouseReplay mouse;
};

Gui::Gui(EventManager& events, Drawable* audioPanel, Drawable* pluginPanel)
    : audioPanel(audioPanel), pluginPanel(pluginPanel), events(&events)
{
    events.subscribe("RequestShowGuiEvent", [this](const std::shared_ptr<Event>&) { show(); });
    events.subscribe("RequestHideGuiEvent", [this](const std::shared_ptr<Event>&) { hide(); });
    thread = std::thread([this] { run(); });
}

Gui::~Gui()
{
    {
        std::unique_lock guard(lock);
        quit = true;
        changed.notify_all();
        // A server that stopped answering (stopped, or a forwarded display whose network
        // dropped) holds the window thread in Xlib for good; cutting the socket ends that call
        // as a lost connection, and the thread hides the window as for any other loss.
        if (!changed.wait_for(guard, std::chrono::seconds(2), [this] { return finished; })) {
            log::err("Settings window: the X server does not answer; dropping the connection to it");
            XConnectionGuard::cutConnection();
        }
    }
    thread.join();
}

void Gui::show()
{
    std::lock_guard guard(lock);
    if (wanted) {
        // While the window is still being created the request is already under way.
        if (shown)
            writeConsoleLine("Window object existing... skip");
        return;
    }
    wanted = true;
    changed.notify_all();
}

void Gui::hide()
{
    std::lock_guard guard(lock);
    if (!wanted && !shown) {
        writeConsoleLine(kHiddenLine);
        return;
    }
    wanted = false;
    changed.notify_all();
}

bool Gui::isShown() const
{
    std::lock_guard guard(lock);
    return shown;
}

bool Gui::renderFrame()
{
    if (slot.load(std::memory_order_acquire) != Slot::ready)
        return false;
    std::unique_lock guard(lock);
    if (slot != Slot::ready)
        return false;
    slot = Slot::lent;
    changed.notify_all();
    changed.wait(guard, [this] { return slot != Slot::lent; });
    return true;
}

void Gui::run()
{
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return quit || wanted || shown; });
        if (quit)
            break;
        if (wanted && !shown) {
            guard.unlock();
            const bool created = createWindow();
            guard.lock();
            shown = created;
            // A failed show is not retried by itself: the next request tries again.
            wanted = wanted && created;
            if (created)
                writeConsoleLine(kShownLine);
            continue;
        }
        bool keep = wanted;
        if (keep) {
            guard.unlock();
            keep = frame();
            guard.lock();
        }
        if (quit)
            break;  // hidden below, once
        if (!keep || !wanted) {
            guard.unlock();
            destroyWindow();
            guard.lock();
            shown = false;
            wanted = false;
            writeConsoleLine(kHiddenLine);
        }
    }
    if (shown) {
        guard.unlock();
        destroyWindow();
        guard.lock();
        shown = false;
    }
    // The engine ends with the window hidden, and says so as it always did.
    writeConsoleLine(kHiddenLine);
    finished = true;
    changed.notify_all();
}

bool Gui::createWindow()
{
    lastGlfwError = 0;
    lastGlfwDescription.clear();
    // What an earlier display left behind belongs to it.
    XConnectionGuard::takeLoss();
    XConnectionGuard::takeOtherError();
    XConnectionGuard::install();
    glfwSetErrorCallback(onGlfwError);
    auto created = std::make_unique<Window>();
    std::string glError;
    GLFWwindow* handle = nullptr;
    // The GL context needs no display: without one the window is not even tried.
    if (created->gl.create(kWidth, kHeight, glError) && hasOpenGl3()) {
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
        created.reset();
        XConnectionGuard::forgetConnection();
        glfwTerminate();
        writeConsoleLine("Failed to create d3d device: 0");
        return false;
    }
    writeConsoleLine("1");
    window = std::move(created);
    window->handle = handle;
    window->blit = std::make_unique<WindowBlit>(handle, kWidth, kHeight);
    otherErrorLogged = false;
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
    const GuiFonts::Loaded fonts = window->fonts.load(*io.Fonts, cwd);
    io.Fonts->Build();
    defaultFont = fonts.defaultFont;
    textFont = fonts.text ? fonts.text : defaultFont;
    iconFont = fonts.icons ? fonts.icons : defaultFont;
    iconGlyphs = fonts.icons != nullptr;
    return true;
}

void Gui::destroyWindow()
{
    if (!window)
        return;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();  // writes imgui.ini
    window->blit.reset();
    glfwDestroyWindow(window->handle);
    // Ends GLFW's connection to the X server: a hidden window costs nothing, and the next show
    // opens the display afresh (a lost server may be back, or another one up).
    XConnectionGuard::forgetConnection();
    glfwTerminate();
    window.reset();
    textFont = defaultFont = iconFont = nullptr;
    iconGlyphs = false;
    // Failures the teardown met on a lost window are that window's.
    XConnectionGuard::takeLoss();
    XConnectionGuard::takeOtherError();
}

bool Gui::frame()
{
    XConnectionGuard::install();
    glfwPollEvents();
    if (const std::string lost = XConnectionGuard::takeLoss(); !lost.empty()) {
        log::err("Settings window lost, hiding it: {}", lost);
        return false;
    }
    if (const std::string error = XConnectionGuard::takeOtherError(); !error.empty() && !otherErrorLogged) {
        log::warn("Settings window: {} (further errors of this window are not logged)", error);
        otherErrorLogged = true;
    }
    // The close button only hides the window; nothing goes to the event bus.
    if (glfwWindowShouldClose(window->handle))
        return false;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // A window or connection lost just now leaves GLFW's answers undefined (Xlib does not fill
    // in what a failed request asked for); the window cannot change its size anyway.
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    window->mouse.apply(io);
    if (const std::string lost = XConnectionGuard::takeLoss(); !lost.empty()) {
        log::err("Settings window lost, hiding it: {}", lost);
        return false;
    }
    if (!waitForLoop())
        return false;
    drawPanels();
    {
        std::lock_guard guard(lock);
        slot = Slot::none;
    }
    changed.notify_all();
    present();
    if (const std::string lost = XConnectionGuard::takeLoss(); !lost.empty()) {
        log::err("Settings window lost, hiding it: {}", lost);
        return false;
    }
    return true;
}

// Waits until the loop lends itself for the panels' draw calls; false when a hide request or
// the engine's end comes first.
bool Gui::waitForLoop()
{
    std::unique_lock guard(lock);
    slot = Slot::ready;
    changed.wait(guard, [this] { return slot == Slot::lent || quit || !wanted; });
    if (slot == Slot::lent)
        return true;
    slot = Slot::none;
    return false;
}

void Gui::drawPanels()
{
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
}

void Gui::present()
{
    glViewport(0, 0, kWidth, kHeight);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    window->gl.read(window->blit->frame());
    window->blit->put();
}

}  // namespace brisant
