# SPDX-License-Identifier: GPL-3.0-or-later
"""The engine's settings window on a real X server (Xvfb): the standard-output lines of show,
hide and the close button, the start-up decision, the tab labels rendered in Chinese, and the
failure path when there is no display."""
import time

import numpy
import pytest

from brisant_client import protocol
from jack_server import jack_available, jack_server, jack_server_factory  # noqa: F401
from settings_window import (HIDDEN, OUTPUT_ONLY, TITLE, command, distinct_glyphs, drawn,
                             first_tab_ink, reference_width, show_lines, wait_lines, window_lines)
from ws_engine import RawClient, engine_on, wait_for  # noqa: F401
from x_display import XDisplay, x_display  # noqa: F401

pytestmark = pytest.mark.skipif(not jack_available(), reason="jackd or jack-test-client missing")


def test_requests_and_close_button_open_and_close_the_window(jack_server, engine_on, x_display):
    engine = engine_on(jack_server, display=x_display.name)
    # A full-duplex stream: hidden once at start-up, and no window is ever created.
    time.sleep(0.5)
    assert window_lines(engine) == [HIDDEN]
    assert x_display.xdotool("search", "--name", TITLE) == []

    lines = [HIDDEN]
    command(engine, "RequestShowGuiEvent")
    lines += show_lines()
    wait_lines(engine, lines)
    window = x_display.wait_window(TITLE)
    assert x_display.geometry(window)[2:] == (540, 320)

    command(engine, "RequestShowGuiEvent")
    lines.append("Window object existing... skip")
    wait_lines(engine, lines)
    assert x_display.windows(TITLE) == [window]

    # The front-end's WebSocket requests take the same road (message type 3, codes 2 and 1).
    client = RawClient(engine.port)
    assert " 101 " in client.upgrade()
    client.send_frame(2, protocol.event_request(protocol.EVENT_HIDE_WINDOW))
    lines.append(HIDDEN)
    wait_lines(engine, lines)
    assert x_display.windows(TITLE) == []
    command(engine, "RequestHideGuiEvent")
    lines.append(HIDDEN)
    wait_lines(engine, lines)

    client.send_frame(2, protocol.event_request(protocol.EVENT_SHOW_WINDOW))
    lines += show_lines()
    wait_lines(engine, lines)
    x_display.press_close_button(x_display.wait_window(TITLE))
    lines.append(HIDDEN)
    wait_lines(engine, lines)
    wait_for(lambda: x_display.windows(TITLE) == [], 10, what="the window to go")

    # Closed by the user, shown again on request.
    command(engine, "RequestShowGuiEvent")
    lines += show_lines()
    wait_lines(engine, lines)
    client.close()
    assert engine.exit() == 0
    assert window_lines(engine) == lines + [HIDDEN], "the engine hides the window when it ends"


def test_output_only_stream_opens_the_window_with_readable_tabs(jack_server, engine_on, x_display, tmp_path):
    engine = engine_on(jack_server, OUTPUT_ONLY, display=x_display.name)
    wait_lines(engine, show_lines())
    window = x_display.wait_window(TITLE)
    assert x_display.geometry(window) == (100, 100, 540, 320)
    ports = jack_server.ports()
    assert "PortAudio:out_0" in ports and "PortAudio:in_0" not in ports

    pixels = drawn(x_display, window, tmp_path / "artefacts" / "output-only.png")
    background = pixels[315, 270]
    # "音频设备": four different glyphs as wide as the same text set by another renderer (a
    # missing glyph draws a narrow "?").
    ink = first_tab_ink(pixels, background)
    assert distinct_glyphs(ink, 4)
    columns = numpy.flatnonzero(ink.any(axis=0))
    assert abs((columns[-1] - columns[0] + 1) - reference_width("音频设备")) <= 2


def test_without_a_display_the_window_fails_and_the_next_show_retries(jack_server, engine_on, tmp_path):
    display = XDisplay()  # its number is free: nothing listens there yet
    engine = engine_on(jack_server, OUTPUT_ONLY, display=display.name)
    failure = ["-- failed to createdevice: UNKNOWN 65544", "0", "Failed to create d3d device: 0"]
    wait_lines(engine, failure)
    command(engine, "RequestShowGuiEvent")
    wait_lines(engine, failure * 2)
    assert engine.returncode is None

    display.fixed = True
    display.start()
    try:
        command(engine, "RequestShowGuiEvent")
        wait_lines(engine, failure * 2 + show_lines())
        display.wait_window(TITLE)
        assert engine.exit() == 0
    finally:
        display.stop()
