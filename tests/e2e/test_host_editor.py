"""Plugin editor windows of Brisant4: shown, hidden and toggled on a real X server (Xvfb), and
no crash when there is no display."""
import ctypes
import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import BIN, PLUGINS
from nng_harness import EVENT_REPORT, OPERATION_RESULT, HostHarness, describe_plugin, encode_processor_operation


@pytest.fixture
def display():
    """A private Xvfb server; stopped even when the test fails."""
    number = 200 + os.getpid() % 700
    while pathlib.Path(f"/tmp/.X11-unix/X{number}").exists() or pathlib.Path(f"/tmp/.X{number}-lock").exists():
        number += 1
    server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    name = f":{number}"
    try:
        deadline = time.monotonic() + 20
        while subprocess.run(["xdpyinfo", "-display", name], capture_output=True).returncode != 0:
            assert server.poll() is None and time.monotonic() < deadline, "Xvfb did not start"
            time.sleep(0.1)
        intern_window_manager_atoms(name)
        yield name
    finally:
        server.terminate()
        server.wait(10)


def xdotool(display, *args):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True, env=dict(os.environ, DISPLAY=display))
    return result.stdout.split()


def windows(display, title, *options):
    return xdotool(display, "search", *options, "--name", f"^{re.escape(title)}$")


def visible_windows(display, title):
    return windows(display, title, "--onlyvisible")


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = _x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

_WM_ATOMS = (b"WM_PROTOCOLS", b"WM_DELETE_WINDOW", b"WM_TAKE_FOCUS")


def _with_connection(display, action):
    connection = _x11.XOpenDisplay(display.encode())
    assert connection, f"cannot open {display}"
    try:
        return action(connection)
    finally:
        _x11.XCloseDisplay(connection)


def intern_window_manager_atoms(display):
    """A window manager creates these atoms; JUCE only looks them up, so without them on a bare
    X server its windows would not take close requests. (Xvfb runs with -noreset so that they
    outlive this connection.)"""
    _with_connection(display, lambda connection: [_x11.XInternAtom(connection, name, 0) for name in _WM_ATOMS])


def press_close_button(display, window):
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
    _with_connection(display, send)


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.1)


def start(tmp_path, env):
    host = HostHarness(BIN, tmp_path / "host", env=env).start()
    assert host.receive().event == 30
    return host


def load(host, slot, name):
    host.send(encode_processor_operation(1, slot, describe_plugin(BIN, PLUGINS / f"{name}.vst3")[0]))
    host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)


def editor(host, operation, slot):
    """Sends an editor operation; returns its event. The slot-list reply must follow."""
    host.send(encode_processor_operation(operation, slot))
    event, reply = host.receive(), host.receive()
    assert (event.type, event.slot, reply.type) == (EVENT_REPORT, 255, OPERATION_RESULT)
    return event.event


def test_show_hide_and_toggle_an_editor(home, tmp_path, display):
    title = "BrisantGain (VST3)"
    host = start(tmp_path, {"DISPLAY": display})
    try:
        load(host, 0, "BrisantGain")

        assert editor(host, 3, 0) == 9
        wait_until(lambda: len(visible_windows(display, title)) == 1)
        window = visible_windows(display, title)[0]
        geometry = dict(item.split("=") for item in xdotool(display, "getwindowgeometry", "--shell", window))
        assert 0 <= int(geometry["X"]) < 500 and 0 <= int(geometry["Y"]) < 500
        assert int(geometry["WIDTH"]) > 0 and int(geometry["HEIGHT"]) > 0

        shot = tmp_path / "editor.png"
        subprocess.run(f"xwd -display {display} -id {window} -silent | /usr/bin/convert xwd:- png:{shot}",
                       shell=True, check=True)
        assert shot.stat().st_size > 0

        # Show again: still one window.
        assert editor(host, 3, 0) == 9
        assert len(windows(display, title)) == 1

        assert editor(host, 4, 0) == 10
        wait_until(lambda: not visible_windows(display, title))
        assert editor(host, 5, 0) == 9
        wait_until(lambda: len(visible_windows(display, title)) == 1)
        assert editor(host, 5, 0) == 10
        wait_until(lambda: not visible_windows(display, title))

        # The close button only hides the window, and a toggle then shows it again.
        assert editor(host, 5, 0) == 9
        wait_until(lambda: len(visible_windows(display, title)) == 1)
        press_close_button(display, visible_windows(display, title)[0])
        wait_until(lambda: not visible_windows(display, title))
        assert len(windows(display, title)) == 1

        # Unloading deletes the window with its slot.
        assert editor(host, 5, 0) == 9
        wait_until(lambda: len(visible_windows(display, title)) == 1)
        host.send(encode_processor_operation(2, 0))
        host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 3)
        wait_until(lambda: not windows(display, title))

        # The engine going away with an editor on screen ends the host cleanly.
        load(host, 1, "BrisantGain")
        assert editor(host, 3, 1) == 9
        wait_until(lambda: len(visible_windows(display, title)) == 1)
        host.close_engine_side()
        assert host.wait_exit(timeout=15) == 0
    finally:
        host.stop()


def test_editor_operations_without_an_editor_or_a_plugin(home, tmp_path, display):
    host = start(tmp_path, {"DISPLAY": display})
    try:
        load(host, 1, "BrisantMono")
        assert editor(host, 3, 1) == 9
        assert editor(host, 5, 1) == 9
        assert editor(host, 4, 1) == 10
        assert not xdotool(display, "search", "--name", "BrisantMono")

        for slot in (2, 200):
            assert editor(host, 5, slot) == 7
            assert editor(host, 3, slot) == 9
            assert editor(host, 4, slot) == 10
    finally:
        host.stop()


def test_showing_an_editor_without_a_display_keeps_the_host(home, tmp_path):
    host = start(tmp_path, {})
    try:
        load(host, 0, "BrisantGain")
        assert editor(host, 3, 0) == 9
        host.wait_for_log("Cannot show the editor of BrisantGain: no display")
        host.send(encode_processor_operation(0, 0))
        assert sorted(host.receive().slots) == [0]
        assert host.process.poll() is None
    finally:
        host.stop()
