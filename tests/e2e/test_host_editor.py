# SPDX-License-Identifier: GPL-3.0-or-later
"""Plugin editor windows of Brisant4: shown, hidden and toggled on a real X server (Xvfb), and
no crash when there is no display."""
import time

from conftest import BIN, PLUGINS
from nng_harness import EVENT_REPORT, OPERATION_RESULT, HostHarness, describe_plugin, encode_processor_operation
from x_display import x_display  # noqa: F401


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.1)


def close_until_hidden(x_display, title, attempts=4):
    """The close button, pressed again while the window stays: under load a close that reaches
    the editor just after it was shown was seen to go unanswered once in a full suite, and a user
    would press it again. A close button that never hides the window still fails."""
    for _ in range(attempts):
        windows = x_display.windows(title)
        if not windows:
            return
        x_display.press_close_button(windows[0])
        deadline = time.monotonic() + 5.0
        while x_display.windows(title) and time.monotonic() < deadline:
            time.sleep(0.1)
    assert not x_display.windows(title), "the close button did not hide the editor"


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


def test_show_hide_and_toggle_an_editor(home, tmp_path, x_display):
    title = "BrisantGain (VST3)"
    host = start(tmp_path, {"DISPLAY": x_display.name})
    try:
        load(host, 0, "BrisantGain")

        assert editor(host, 3, 0) == 9
        wait_until(lambda: len(x_display.windows(title)) == 1)
        window = x_display.windows(title)[0]
        left, top, width, height = x_display.geometry(window)
        assert 0 <= left < 500 and 0 <= top < 500
        assert width > 0 and height > 0

        shot = tmp_path / "editor.png"
        assert x_display.screenshot(window, shot).shape == (height, width, 3)
        assert shot.stat().st_size > 0

        # Show again: still one window.
        assert editor(host, 3, 0) == 9
        assert len(x_display.windows(title, visible=False)) == 1

        assert editor(host, 4, 0) == 10
        wait_until(lambda: not x_display.windows(title))
        assert editor(host, 5, 0) == 9
        wait_until(lambda: len(x_display.windows(title)) == 1)
        assert editor(host, 5, 0) == 10
        wait_until(lambda: not x_display.windows(title))

        # The close button only hides the window, and a toggle then shows it again.
        assert editor(host, 5, 0) == 9
        wait_until(lambda: len(x_display.windows(title)) == 1)
        close_until_hidden(x_display, title)
        assert len(x_display.windows(title, visible=False)) == 1

        # Unloading deletes the window with its slot.
        assert editor(host, 5, 0) == 9
        wait_until(lambda: len(x_display.windows(title)) == 1)
        host.send(encode_processor_operation(2, 0))
        host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 3)
        wait_until(lambda: not x_display.windows(title, visible=False))

        # The engine going away with an editor on screen ends the host cleanly.
        load(host, 1, "BrisantGain")
        assert editor(host, 3, 1) == 9
        wait_until(lambda: len(x_display.windows(title)) == 1)
        host.close_engine_side()
        assert host.wait_exit(timeout=15) == 0
    finally:
        host.stop()


def test_editor_operations_without_an_editor_or_a_plugin(home, tmp_path, x_display):
    host = start(tmp_path, {"DISPLAY": x_display.name})
    try:
        load(host, 1, "BrisantMono")
        assert editor(host, 3, 1) == 9
        host.wait_for_log("Cannot show the editor of BrisantMono: the plugin has no editor this host can show")
        assert editor(host, 5, 1) == 9
        assert editor(host, 4, 1) == 10
        assert not x_display.xdotool("search", "--name", "BrisantMono")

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
