// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/window/NativeWindow.h"

#include <X11/Xlib.h>
#define GLFW_INCLUDE_NONE
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace brisant {

namespace {

// Bridges one GLFW window and the engine over a socket that carries whole WindowMessages. After
// open, run loops: GLFW callbacks turn input into messages, serveEngine drains the engine's
// requests, and poll sleeps until either side has something. The protocol error handler leaves its
// text in file-wide variables, which reportFailures forwards between steps. Pointer motion is held
// in the object and sent before the next input event or after the events are polled. A lost window
// ends run with 1, the engine closing its end with 0.
constexpr const char* kTitle = "Olvanta: 音频控制面板";
constexpr int kLeft = 100;
constexpr int kTop = 100;

// The process has one engine, one window and one X connection; Xlib's and GLFW's handlers take no
// user data, so what they report lives here.
int engine = -1;
int lastGlfwError = 0;
std::string lastGlfwDescription;
std::string loss;        // the failure that cost the window
std::string otherError;  // the first other protocol error since the last report

// SOCK_SEQPACKET keeps each message whole, so there is no partial send to resume. A failure other
// than EINTR drops the message; serveEngine learns through recv that the engine has gone.
void sendMessage(WindowMessage message)
{
    // Blocking: the engine drains its end at every frame and whenever it waits for this process.
    while (::send(engine, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void sendText(WindowMessageType type, const std::string& text, int code = 0)
{
    WindowMessage message;
    message.type = type;
    message.code = code;
    std::snprintf(message.text, sizeof message.text, "%s", text.c_str());
    sendMessage(message);
}

void sendEvent(WindowMessageType type, int code, int value, double x = 0, double y = 0)
{
    WindowMessage message;
    message.type = type;
    message.code = code;
    message.value = value;
    message.x = x;
    message.y = y;
    sendMessage(message);
}

void onGlfwError(int code, const char* description)
{
    lastGlfwError = code;
    lastGlfwDescription = description ? description : "";
}

// Runs inside whichever Xlib call reads the error, where no X request may be made, so it records
// the text and leaves sending to reportFailures.
int onProtocolError(Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    char line[256];
    std::snprintf(line, sizeof line, "X error %s on request %d.%d for resource 0x%lx", text, event->request_code,
                  event->minor_code, event->resourceid);
    // The window is gone when its own window no longer exists; the first such error names it,
    // later ones are its echoes.
    std::string& slot = event->error_code == BadWindow || event->error_code == BadDrawable ? loss : otherError;
    if (slot.empty())
        slot = line;
    return 0;
}

// Sends straight away rather than filling loss, since run gets no further turn to report it.
int onConnectionLost(Display* display)
{
    // Xlib ends the process when this returns.
    sendText(WindowMessageType::lost, std::string("X connection to ") + DisplayString(display) + " broken");
    return 0;
}

NativeWindow* self(GLFWwindow* window)
{
    return static_cast<NativeWindow*>(glfwGetWindowUserPointer(window));
}

}  // namespace

// The frame is borrowed: the mapping must outlive this object, as blit reads it at every put.
NativeWindow::NativeWindow(int engineSocket, const std::uint8_t* frame) : frame(frame)
{
    engine = engineSocket;
}

NativeWindow::~NativeWindow()
{
    // The blit's graphics context belongs to GLFW's X connection, so it must be freed before
    // glfwTerminate closes that connection.
    blit.reset();
    if (handle != nullptr) {
        for (GLFWcursor* cursor : cursors) {
            if (cursor != nullptr)
                glfwDestroyCursor(cursor);
        }
        glfwDestroyWindow(handle);
    }
    glfwTerminate();
}

bool NativeWindow::open()
{
    // The callback goes in before glfwInit so that a failed start leaves its code and text for
    // run.
    glfwSetErrorCallback(onGlfwError);
    XSetIOErrorHandler(onConnectionLost);
    if (glfwInit() != GLFW_TRUE)
        return false;
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, kTitle);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kTitle);
    handle = glfwCreateWindow(kWindowWidth, kWindowHeight, kTitle, nullptr, nullptr);
    if (handle == nullptr)
        return false;
    // GLFW 3.3 puts Xlib's default protocol handler (which ends the process) back after each of
    // its own checks.
    XSetErrorHandler(onProtocolError);
    glfwSetWindowPos(handle, kLeft, kTop);
    glfwShowWindow(handle);
    blit = std::make_unique<WindowBlit>(handle, frame, kWindowWidth, kWindowHeight);
    // Must precede the callbacks below, which find the object through this pointer.
    glfwSetWindowUserPointer(handle, this);
    glfwSetCursorPosCallback(handle, onCursorPosition);
    glfwSetMouseButtonCallback(handle, onMouseButton);
    glfwSetScrollCallback(handle, onScroll);
    glfwSetKeyCallback(handle, onKey);
    glfwSetCharCallback(handle, onCharacter);
    glfwSetWindowFocusCallback(handle, onFocus);
    glfwSetCursorEnterCallback(handle, onCursorEnter);
    return true;
}

int NativeWindow::run()
{
    if (!open()) {
        const int code = lastGlfwError != 0 ? lastGlfwError : GLFW_PLATFORM_ERROR;
        sendText(WindowMessageType::failed, lastGlfwDescription, code);
        return 1;
    }
    // Errors met while opening are checked first, so a loss already recorded is not followed by
    // opened.
    if (reportFailures())
        return 1;
    sendEvent(WindowMessageType::opened, 0, 0);
    // Where the pointer is before it first moves: a click without motion lands there.
    glfwGetCursorPos(handle, &pointerX, &pointerY);
    const bool inside = pointerX >= 0 && pointerY >= 0 && pointerX < kWindowWidth && pointerY < kWindowHeight;
    // GLFW reports entering and leaving only as they happen, so the starting state is sent by
    // hand. With x at -1 it is 0.
    sendEvent(WindowMessageType::cursorInside, 0, inside ? 1 : 0);
    positionPending = true;

    Display* display = glfwGetX11Display();
    for (;;) {
        XSetErrorHandler(onProtocolError);
        glfwPollEvents();
        // Motion with no other event after it goes out here, once per pass.
        sendPosition();
        if (glfwWindowShouldClose(handle) == GLFW_TRUE) {
            // The window stays until the engine closes its end; left set, the flag would send
            // closeRequested at every pass.
            glfwSetWindowShouldClose(handle, GLFW_FALSE);
            sendEvent(WindowMessageType::closeRequested, 0, 0);
        }
        if (reportFailures())
            return 1;
        if (!serveEngine())
            return 0;
        if (reportFailures())
            return 1;
        // Events Xlib has already read into its queue no longer make the descriptor readable, so
        // poll would sleep on them.
        if (XEventsQueued(display, QueuedAlready) > 0)
            continue;
        // Either side wakes the loop; 250 ms bounds the sleep, and an interrupted poll just means
        // another pass.
        pollfd watched[2] = {{engine, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        ::poll(watched, 2, 250);
    }
}

bool NativeWindow::serveEngine()
{
    for (;;) {
        WindowMessage message;
        const ssize_t got = ::recv(engine, &message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // 0 is the engine's close; the remaining errors are treated the same way.
        if (got <= 0)
            return false;
        if (got != static_cast<ssize_t>(sizeof message))
            continue;  // not a message of this build
        if (message.type == WindowMessageType::frame) {
            blit->put();
            sendEvent(WindowMessageType::presented, 0, 0);
        } else if (message.type == WindowMessageType::cursorShape) {
            setCursor(static_cast<WindowCursor>(message.code));
        }
    }
}

void NativeWindow::setCursor(WindowCursor shape)
{
    if (shape == WindowCursor::hidden) {
        glfwSetInputMode(handle, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
        return;
    }
    // Indexed by WindowCursor's value, so the order must follow that enum and the length that of
    // cursors.
    static constexpr int kShapes[] = {GLFW_ARROW_CURSOR, GLFW_IBEAM_CURSOR, GLFW_VRESIZE_CURSOR, GLFW_HRESIZE_CURSOR,
                                      GLFW_HAND_CURSOR};
    const auto index = static_cast<std::size_t>(shape);
    if (index >= std::size(kShapes))
        return;
    // A cursor the X server's theme lacks is no error worth a word: the arrow stays.
    if (cursors[index] == nullptr) {
        GLFWerrorfun previous = glfwSetErrorCallback(nullptr);
        // A failure leaves the entry null, so the next request for this shape tries again.
        cursors[index] = glfwCreateStandardCursor(kShapes[index]);
        glfwSetErrorCallback(previous);
    }
    glfwSetCursor(handle, cursors[index]);
    glfwSetInputMode(handle, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
}

bool NativeWindow::reportFailures()
{
    // Goes first, as a loss ends run and nothing would be sent after it. Clearing makes room for
    // the next error.
    if (!otherError.empty()) {
        sendText(WindowMessageType::otherError, otherError);
        otherError.clear();
    }
    if (loss.empty())
        return false;
    sendText(WindowMessageType::lost, loss);
    return true;
}

// Input callbacks call this ahead of their own event, so the engine sees a click where it
// happened. Motion to x 10, 20 and 30 followed by a press gives one cursorPosition with 30, then
// mouseButton.
void NativeWindow::sendPosition()
{
    if (!positionPending)
        return;
    positionPending = false;
    sendEvent(WindowMessageType::cursorPosition, 0, 0, pointerX, pointerY);
}

void NativeWindow::onCursorPosition(GLFWwindow* window, double x, double y)
{
    NativeWindow* target = self(window);
    target->pointerX = x;
    target->pointerY = y;
    target->positionPending = true;
}

void NativeWindow::onMouseButton(GLFWwindow* window, int button, int action, int)
{
    if (action != GLFW_PRESS && action != GLFW_RELEASE)
        return;
    self(window)->sendPosition();
    sendEvent(WindowMessageType::mouseButton, button, action == GLFW_PRESS ? 1 : 0);
}

void NativeWindow::onScroll(GLFWwindow* window, double x, double y)
{
    self(window)->sendPosition();
    sendEvent(WindowMessageType::scroll, 0, 0, x, y);
}

void NativeWindow::onKey(GLFWwindow* window, int key, int, int action, int)
{
    self(window)->sendPosition();
    // 1 is a press, 2 a repeat, 0 a release; a key GLFW cannot name passes as GLFW_KEY_UNKNOWN,
    // which is -1.
    sendEvent(WindowMessageType::key, key, action == GLFW_PRESS ? 1 : action == GLFW_REPEAT ? 2 : 0);
}

void NativeWindow::onCharacter(GLFWwindow* window, unsigned codepoint)
{
    self(window)->sendPosition();
    sendEvent(WindowMessageType::character, static_cast<int>(codepoint), 0);
}

void NativeWindow::onFocus(GLFWwindow* window, int focused)
{
    self(window)->sendPosition();
    sendEvent(WindowMessageType::focus, 0, focused == GLFW_TRUE ? 1 : 0);
}

void NativeWindow::onCursorEnter(GLFWwindow* window, int entered)
{
    self(window)->sendPosition();
    sendEvent(WindowMessageType::cursorInside, 0, entered == GLFW_TRUE ? 1 : 0);
}

}  // namespace brisant
