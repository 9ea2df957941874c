// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <csetjmp>
#include <string>

namespace brisant {

// Keeps the engine alive through what happens to its X connection. Xlib's default handlers end
// the process: a protocol error (BadWindow once another client destroyed the window) and a lost
// connection (the server killed, crashed or logged out, a dropped forwarded display) both exit
// with code 1. The handlers here record the failure and return; the window thread then takes it
// and tears the window down. After a lost connection Xlib keeps its Display but drops every
// further request, so that teardown and glfwTerminate end without talking to the server.
//
// Xlib's protocol handler is process-wide, and GLFW 3.3 resets it to Xlib's default after each
// of its own error checks (window and context creation): install() is called again after those
// and at the start of every frame. The lost-connection handler has a second, per-Display part
// (XSetIOErrorExitHandler) that Xlib reads before it calls anything else, so it is set on every
// Display the moment XOpenDisplay returns it, before GLFW's start-up talks to the server.
//
// Threads: the window thread (the engine's only Xlib user).
class XConnectionGuard {
public:
    static void install();

    // The failure that cost the window since the last call, as a log text ("" when none):
    // a lost connection, or BadWindow/BadDrawable on the window's own resources.
    static std::string takeLoss();
    // Whether a loss waits to be taken.
    static bool lossPending();

    // Other protocol errors since the last call, as a log text ("" when none). They cost
    // nothing but a failed request.
    static std::string takeOtherError();

    // GLFW 3.3 reads through the null pointers Xlib returns once the connection is lost during
    // its start-up or a window's creation. While a target is set, a lost connection leaves the
    // GLFW call by longjmp to it instead of returning into GLFW (only C frames lie between).
    static void escapeOnLoss(std::jmp_buf* target);

    // The Display opened last, closed without GLFW: for one whose glfwInit was left by escape.
    static void closeAbandonedDisplay();
    // Before GLFW closes its Display: the socket is no longer this connection's.
    static void forgetConnection();
    // Any thread: ends the connection's socket, so that a call waiting on a server that stopped
    // answering returns as if the connection was lost.
    static void cutConnection();
};

}  // namespace brisant
