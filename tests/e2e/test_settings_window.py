"""The engine's settings window on a real X server (Xvfb): the standard-output lines of show,
hide and the close button, the start-up decision, the tab labels rendered in Chinese, and the
failure path when there is no display."""
import json
import subprocess
import time

import numpy
import pytest

from brisant_client import protocol
from jack_server import jack_available, jack_server, jack_server_factory  # noqa: F401
from ws_engine import Engine, RawClient, wait_for
from x_display import XDisplay, x_display  # noqa: F401

pytestmark = pytest.mark.skipif(not jack_available(), reason="jackd or jack-test-client missing")

TITLE = "Olvanta: 音频控制面板"
SHOWN = '{ "event": "shown" }'
HIDDEN = '{ "event": "hidden" }'
WINDOW_LINES = {SHOWN, HIDDEN, "1", "0", "Window object existing... skip"}
OUTPUT_ONLY = {"Audio": {"hostApiType": 12, "hostApiName": "JACK Audio Connection Kit",
                         "inputDevice": -1, "inputChannelCount": 0,
                         "outputDevice": 0, "outputDeviceName": "system", "outputChannelCount": 2,
                         "sampleRate": 44100, "framesPerBuffer": 512}}


@pytest.fixture
def engine_on(tmp_path, home):
    """Starts brisant on a JACK server and a display (None: no DISPLAY at all)."""
    engines = []

    def start(server, display_name, config=None):
        env = server.client_env({"HOME": str(home), "SHOULD_SUICIDE": "no"})
        env.pop("DISPLAY", None)
        if display_name is not None:
            env["DISPLAY"] = display_name
        engine = Engine(tmp_path / f"engine{len(engines)}", env)
        if config is not None:
            (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
        engines.append(engine)
        return engine.start()

    yield start
    for engine in engines:
        engine.stop()


def window_lines(engine):
    """The lines of the window on standard output, in order (font lines shortened)."""
    return ["font loaded" if line.startswith("font loaded from ") else line
            for line in engine.lines() if line in WINDOW_LINES or line.startswith(("font loaded from ", "-- failed", "Failed"))]


def command(engine, text):
    engine.process.stdin.write(text.encode() + b"\n")
    engine.process.stdin.flush()


def wait_lines(engine, expected, timeout=30.0):
    """Waits until the window's lines are exactly expected."""
    try:
        wait_for(lambda: window_lines(engine) == expected, timeout, what=f"lines {expected}")
    except TimeoutError:
        assert window_lines(engine) == expected


def show_lines():
    return ["1", SHOWN, "font loaded", SHOWN]


def test_requests_and_close_button_open_and_close_the_window(jack_server, engine_on, x_display):
    engine = engine_on(jack_server, x_display.name)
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


def first_tab_ink(pixels, background):
    """The text pixels of the first tab's label: the tab is the first run of non-background
    pixels along a row through the tab bar."""
    differs = numpy.abs(pixels[12] - background).sum(axis=1) > 30
    start = 4 + numpy.flatnonzero(differs[4:])[0]
    end = start + numpy.flatnonzero(~differs[start:])[0]
    return numpy.abs(pixels[6:34, start:end] - background).sum(axis=2) > 200


def drawn(x_display, window, path, timeout=20.0):
    """A screenshot (as int RGB) once the window shows its tab bar: the first frames may come
    late on a busy machine."""
    deadline = time.monotonic() + timeout
    while True:
        pixels = x_display.screenshot(window, path).astype(int)
        if (numpy.abs(pixels[12] - pixels[315, 270]).sum(axis=1) > 30)[4:].any():
            return pixels
        assert time.monotonic() < deadline, "the window was never drawn"
        time.sleep(0.2)


def reference_width(text):
    """The ink width of text set by ImageMagick (FreeType) in the CJK system font at the window's
    size: a 16 px line of Noto Sans CJK is an 11 px em."""
    font = subprocess.run(["fc-match", "-f", "%{file}", "Noto Sans CJK SC"], capture_output=True, text=True).stdout
    size = subprocess.run(["/usr/bin/convert", "-background", "white", "-fill", "black", "-font", font,
                           "-density", "72", "-pointsize", str(16 * 1000 / 1448), f"label:{text}", "-trim",
                           "-format", "%w", "info:"], capture_output=True, text=True, check=True).stdout
    return int(size)


def distinct_glyphs(ink, count):
    """Whether the ink splits into count non-empty glyphs that all differ (a missing glyph is
    drawn as the same "?" each time)."""
    columns = numpy.flatnonzero(ink.any(axis=0))
    cells = numpy.array_split(ink[:, columns[0]:columns[-1] + 1], count, axis=1)
    if not all(cell.sum() > 20 for cell in cells):
        return False
    width = min(cell.shape[1] for cell in cells)
    return all((cells[i][:, :width] != cells[j][:, :width]).sum() > 15
               for i in range(count) for j in range(i + 1, count))


def test_output_only_stream_opens_the_window_with_readable_tabs(jack_server, engine_on, x_display, tmp_path):
    engine = engine_on(jack_server, x_display.name, OUTPUT_ONLY)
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
    engine = engine_on(jack_server, display.name, OUTPUT_ONLY)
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
