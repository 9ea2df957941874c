// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/XConnectionGuard.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <utility>

namespace brisant {

namespace {

// Written by the handlers inside Xlib calls on the window thread and taken on the same thread;
// the lock only guards against a second Xlib user appearing one day.
std::mutex failureLock;
std::string loss;
std::string otherError;
std::jmp_buf* escape = nullptr;  // window thread only

// The Display opened last and its socket; the lock also lets the loop thread cut it.
std::mutex connectionLock;
Display* lastDisplay = nullptr;
int openSocket = -1;

int onProtocolError(Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    char line[256];
    std::snprintf(line, sizeof line, "X error %s on request %d.%d for resource 0x%lx", text, event->request_code,
                  event->minor_code, event->resourceid);
    std::lock_guard guard(failureLock);
    // The window is gone when its own window or GL drawable no longer exists; the first such
    // error names it, later ones are its echoes.
    std::string& slot = event->error_code == BadWindow || event->error_code == BadDrawable ? loss : otherError;
    if (slot.empty())
        slot = line;
    return 0;
}

int onConnectionLost(Display* display)
{
    std::lock_guard guard(failureLock);
    loss = std::string("X connection to ") + DisplayString(display) + " broken";
    return 0;
}

void keepRunning(Display*, void*)
{
    // Xlib's default here is exit(1). Returning leaves the Display marked as failed: later
    // requests on it are dropped and its replies come back empty. Xlib has released the
    // Display's mutex before it calls here; what stays held is the calling thread's own
    // display lock, which lets the same thread close the Display later.
    if (escape != nullptr) {
        std::jmp_buf* target = escape;
        escape = nullptr;
        std::longjmp(*target, 1);
    }
}

std::string take(std::string& text)
{
    std::lock_guard guard(failureLock);
    std::string taken;
    taken.swap(text);
    return taken;
}

}  // namespace

void XConnectionGuard::install()
{
    XSetErrorHandler(onProtocolError);
    XSetIOErrorHandler(onConnectionLost);
}

std::string XConnectionGuard::takeLoss()
{
    return take(loss);
}

bool XConnectionGuard::lossPending()
{
    std::lock_guard guard(failureLock);
    return !loss.empty();
}

std::string XConnectionGuard::takeOtherError()
{
    return take(otherError);
}

void XConnectionGuard::escapeOnLoss(std::jmp_buf* target)
{
    escape = target;
}

void XConnectionGuard::closeAbandonedDisplay()
{
    Display* display = nullptr;
    {
        std::lock_guard guard(connectionLock);
        std::swap(display, lastDisplay);
        openSocket = -1;
    }
    if (display != nullptr)
        XCloseDisplay(display);
}

void XConnectionGuard::forgetConnection()
{
    std::lock_guard guard(connectionLock);
    lastDisplay = nullptr;
    openSocket = -1;
}

void XConnectionGuard::cutConnection()
{
    std::lock_guard guard(connectionLock);
    if (openSocket >= 0)
        ::shutdown(openSocket, SHUT_RDWR);
}

}  // namespace brisant

// Every Display of the process gets the handler that keeps it alive before anyone can send a
// request on it: GLFW opens its Display inside glfwInit and talks to the server at once (a
// server lost there would otherwise end the process). The executable's definition comes first
// in the dynamic linker's search, so GLFW's call lands here and this one calls libX11's.
extern "C" Display* XOpenDisplay(const char* name)
{
    using Open = Display* (*)(const char*);
    static const auto open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "XOpenDisplay"));
    Display* display = open != nullptr ? open(name) : nullptr;
    if (display != nullptr) {
        XSetIOErrorExitHandler(display, brisant::keepRunning, nullptr);
        std::lock_guard guard(brisant::connectionLock);
        brisant::lastDisplay = display;
        brisant::openSocket = ConnectionNumber(display);
    }
    return display;
}
