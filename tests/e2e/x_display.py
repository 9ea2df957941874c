# SPDX-License-Identifier: GPL-3.0-or-later
"""A private X server (Xvfb) for window tests, and what a user does to windows on it: find them,
click, press the close button, take screenshots as numpy arrays.

    def test_x(x_display):                 # fixture: a running Xvfb, stopped afterwards
        env = {**os.environ, "DISPLAY": x_display.name}
        ...
        window = x_display.wait_window("Title")
        pixels = x_display.screenshot(window, tmp_path / "shot.png")   # rows x columns x RGB
"""
import ctypes
import os
import pathlib
import re
import subprocess
import time

import numpy
import pytest


def free_display_number(start):
    number = start
    while pathlib.Path(f"/tmp/.X11-unix/X{number}").exists() or pathlib.Path(f"/tmp/.X{number}-lock").exists():
        number += 1
    return number


class XDisplay:
    """Xvfb :N with a 24-bit screen; -noreset keeps atoms alive between clients."""

    def __init__(self, number=None):
        self.fixed = number is not None
        self.number = free_display_number(300 + os.getpid() % 600) if number is None else number
        self.name = f":{self.number}"
        self.process = None

    def start(self, timeout=20.0, attempts=20):
        """Starts the server; when another test took the number first, takes the next free one
        (only when the number was not chosen by the caller)."""
        for _ in range(attempts):
            if self._launch(timeout):
                break
            self.stop()
            if self.fixed:
                raise RuntimeError(f"Xvfb {self.name} did not start")
            self.number = free_display_number(self.number + 1)
            self.name = f":{self.number}"
        else:
            raise RuntimeError("no Xvfb display could be started")
        # A window manager would create these; clients (JUCE's windows too) only look them up, and
        # without them would not take close requests.
        _with_connection(self.name, lambda c: [_x11.XInternAtom(c, n, 0) for n in _WM_ATOMS])
        return self

    def _launch(self, timeout):
        self.process = subprocess.Popen(
            ["Xvfb", self.name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            if subprocess.run(["xdpyinfo", "-display", self.name], capture_output=True).returncode == 0:
                time.sleep(0.1)
                # Still ours: a server of another test on the same number would have made ours quit.
                return self.process.poll() is None
            time.sleep(0.1)
        return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True,
                                env=dict(os.environ, DISPLAY=self.name), timeout=30)
        return result.stdout.split()

    def windows(self, title, visible=True):
        """The windows with exactly this title: the visible ones, or with visible=False all of them."""
        return self.xdotool("search", *(["--onlyvisible"] if visible else []), "--name", f"^{re.escape(title)}$")

    def wait_window(self, title, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            found = self.windows(title)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise TimeoutError(f"no window {title!r}")
            time.sleep(0.1)

    def geometry(self, window):
        shell = dict(item.split("=") for item in self.xdotool("getwindowgeometry", "--shell", window))
        return int(shell["X"]), int(shell["Y"]), int(shell["WIDTH"]), int(shell["HEIGHT"])

    def click(self, window, x, y, button=1):
        """A click at (x, y) inside the window: move, let a frame see the hover, press, release."""
        left, top, _, _ = self.geometry(window)
        self.xdotool("mousemove", left + x, top + y)
        time.sleep(0.1)
        self.xdotool("mousedown", button)
        time.sleep(0.1)
        self.xdotool("mouseup", button)
        time.sleep(0.1)

    def move(self, window, x, y):
        left, top, _, _ = self.geometry(window)
        self.xdotool("mousemove", left + x, top + y)

    def press_close_button(self, window):
        """What a window manager sends when the user clicks a window's close button."""
        def send(connection):
            event = _Event()
            event.client.type = 33  # ClientMessage
            event.client.window = int(window)
            event.client.message_type = _x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
            event.client.format = 32
            event.client.data[0] = _x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
            assert _x11.XSendEvent(connection, int(window), 0, 0, ctypes.byref(event))
            _x11.XFlush(connection)
        _with_connection(self.name, send)

    def screenshot(self, window, path):
        """The window's pixels (rows x columns x RGB, uint8); also saved as a PNG at path."""
        xwd = subprocess.run(["xwd", "-id", str(window), "-silent", "-display", self.name],
                             capture_output=True, check=True, timeout=30).stdout
        pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["/usr/bin/convert", "xwd:-", f"png:{path}"], input=xwd, check=True, timeout=30)
        raw = subprocess.run(["/usr/bin/convert", "xwd:-", "-depth", "8", "rgb:-"], input=xwd,
                             capture_output=True, check=True, timeout=30).stdout
        _, _, width, height = self.geometry(window)
        return numpy.frombuffer(raw, dtype=numpy.uint8).reshape(height, width, 3)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


_WM_ATOMS = (b"WM_PROTOCOLS", b"WM_DELETE_WINDOW", b"WM_TAKE_FOCUS")
_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = _x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def _with_connection(display, action):
    connection = _x11.XOpenDisplay(display.encode())
    assert connection, f"cannot open {display}"
    try:
        return action(connection)
    finally:
        _x11.XCloseDisplay(connection)


@pytest.fixture
def x_display():
    server = XDisplay().start()
    try:
        yield server
    finally:
        server.stop()
