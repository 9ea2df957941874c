# SPDX-License-Identifier: GPL-3.0-or-later
"""The audio tab of the settings window driven like a user would (xdotool on Xvfb) against the
engine on a JACK dummy server: combos that reopen the stream and store the profile, the monitor
checkbox, the refresh button, and the lamp and meters checked by their pixels."""
import json
import time

import numpy
import pytest

from jack_server import JackTestClient, jack_available, jack_server, jack_server_factory  # noqa: F401
from settings_window import (GREEN, GREY, HIDDEN, TITLE, AudioTab, command, distinct_glyphs, drawn,
                             is_colour, reference_width, runs, show_lines, wait_lines)
from ws_engine import RawClient, engine_on, frame, parse_header, wait_for  # noqa: F401
from x_display import x_display  # noqa: F401

pytestmark = pytest.mark.skipif(not jack_available(), reason="jackd or jack-test-client missing")

SELECTED_ITEM = (196, 222, 253)  # the light theme's header colour on a list's white
SYSTEM_44100 = {"Audio": {"hostApiType": 12, "hostApiName": "JACK Audio Connection Kit",
                          "inputDeviceName": "system", "inputChannelCount": 1,
                          "outputDeviceName": "system", "outputChannelCount": 2,
                          "sampleRate": 44100, "framesPerBuffer": 512}}


def stream_ports(server):
    """The ports of the engine's stream (the same names each time it opens one)."""
    return sorted(port for port in server.ports() or [] if port.startswith("PortAudio:"))


def streams_started(engine):
    """How many streams the engine has started so far (one debug line each)."""
    return engine.log_count("The audio stream runs at")


def stored_audio(engine):
    return json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))["Audio"]


def audio_tab(x_display, window, path):
    return AudioTab(drawn(x_display, window, path))


def pick_next(x_display, window, at, path, column=150):
    """Opens the combo at (x, y) and clicks the item after the selected one: the open list shows
    the selected item highlighted (looked for at column x), one item height below it is the next."""
    x_display.click(window, *at)

    def selected_item():
        pixels = drawn(x_display, window, path)
        band = [run for run in runs(is_colour(pixels[at[1] + 10:, column], SELECTED_ITEM, 6)) if 12 <= run[1] - run[0] <= 30]
        return band[0] if band else None
    top, bottom = wait_for(selected_item, 20, 0.2, "the combo's list")
    x_display.click(window, at[0], at[1] + 10 + bottom + (bottom - top) // 2)


def status(client):
    """The audio status the engine answers a status query (message type 5) with."""
    client.send_frame(2, frame(5))
    while True:
        opcode, payload, _ = client.read_message()
        if opcode == 2 and parse_header(payload)["type"] == 6:
            return json.loads(payload[32:])


def wait_lamp(x_display, window, path, colour):
    def lamp_is():
        try:
            tab = audio_tab(x_display, window, path)
        except AssertionError:
            # The window presents a frame a little after the loop moved on: the last frame
            # before a click can still show the combo's list over the lamp.
            return None
        return tab if tab.lamp_colour() == colour else None
    return wait_for(lamp_is, 20, 0.2, f"the lamp to turn {colour}")


def test_rate_and_buffer_combos_reopen_the_stream_and_store_the_profile(jack_server_factory, engine_on,
                                                                          x_display, tmp_path):
    server = jack_server_factory(rate=48000)
    # The stored 44100 Hz are refused by the 48000 Hz server: the stream follows the server's rate
    # and the profile keeps the stored one until the user picks another.
    engine = engine_on(server, SYSTEM_44100, display=x_display.name)
    engine.wait_log("The JACK server runs at 48000 Hz, not at the profile's 44100 Hz")
    command(engine, "RequestShowGuiEvent")
    wait_lines(engine, [HIDDEN] + show_lines())
    window = x_display.wait_window(TITLE)
    artefacts = tmp_path / "artefacts"
    layout = wait_lamp(x_display, window, artefacts / "1-server-rate.png", GREEN).controls()
    wait_for(lambda: len(stream_ports(server)) == 3, what="the stream's ports")
    first = streams_started(engine)

    pick_next(x_display, window, (60, layout.combo_rows[4]), artefacts / "rate-list.png")  # 采样率(Hz): 44100 -> 48000
    wait_for(lambda: stored_audio(engine)["sampleRate"] == 48000, what="48000 Hz stored")
    wait_for(lambda: len(stream_ports(server)) == 3 and streams_started(engine) > first, what="the reopened stream's ports")
    opened = streams_started(engine)
    wait_lamp(x_display, window, artefacts / "2-48000.png", GREEN)

    client = RawClient(engine.port)
    assert " 101 " in client.upgrade()
    assert status(client)["sampleRate"] == 48000

    pick_next(x_display, window, (60, layout.combo_rows[5]), artefacts / "buffer-list.png")  # 缓冲区长度(帧): 512 -> 1024
    wait_for(lambda: stored_audio(engine)["framesPerBuffer"] == 1024, what="1024 frames stored")
    engine.wait_log("Selecting Buffer Size #5: 1024")
    wait_for(lambda: len(stream_ports(server)) == 3 and streams_started(engine) > opened,
             what="the reopened stream's ports")
    assert status(client)["status"] == "音频流正常，1声道输入，2声道输出"
    wait_lamp(x_display, window, artefacts / "3-1024.png", GREEN)
    client.close()
    assert engine.exit() == 0
    audio = stored_audio(engine)
    assert (audio["sampleRate"], audio["framesPerBuffer"]) == (48000, 1024)


def test_latency_combo_sets_both_sides_and_a_device_pick_keeps_it(jack_server, engine_on, x_display, tmp_path):
    # With device indices: a profile without any is the default devices' at their own latency.
    stored = {"Audio": {**SYSTEM_44100["Audio"], "inputDevice": 0, "outputDevice": 0,
                        "inputSuggestedLatency": 0.02, "outputSuggestedLatency": 0.02}}
    engine = engine_on(jack_server, stored, display=x_display.name)
    command(engine, "RequestShowGuiEvent")
    window = x_display.wait_window(TITLE)
    artefacts = tmp_path / "artefacts"
    layout = wait_lamp(x_display, window, artefacts / "1-opened.png", GREEN).controls()
    wait_for(lambda: len(stream_ports(jack_server)) == 3, what="the stream's ports")
    first = streams_started(engine)

    pick_next(x_display, window, layout.latency, artefacts / "latency-list.png", column=layout.latency[0])  # 20 -> 40 ms
    engine.wait_log("Selecting Latency #3: 0.04 s")
    wait_for(lambda: (stored_audio(engine)["inputSuggestedLatency"], stored_audio(engine)["outputSuggestedLatency"])
             == (0.04, 0.04), what="40 ms stored for both sides")
    wait_for(lambda: len(stream_ports(jack_server)) == 3 and streams_started(engine) > first,
             what="the reopened stream's ports")
    opened = streams_started(engine)
    wait_lamp(x_display, window, artefacts / "2-40ms.png", GREEN)

    # Picking the input device again rebuilds the profile: the chosen latency stays.
    x_display.click(window, 60, layout.combo_rows[1])  # 音频输入
    x_display.click(window, 60, layout.combo_rows[1] + 23)  # its one device, the selected one
    engine.wait_log("Selecting Input Device #")
    wait_for(lambda: len(stream_ports(jack_server)) == 3 and streams_started(engine) > opened,
             what="the stream reopened for the device")
    wait_lamp(x_display, window, artefacts / "3-device.png", GREEN)
    assert engine.exit() == 0
    audio = stored_audio(engine)
    assert (audio["inputSuggestedLatency"], audio["outputSuggestedLatency"]) == (0.04, 0.04)


def test_meters_monitoring_and_labels(jack_server, engine_on, x_display, tmp_path):
    engine = engine_on(jack_server, display=x_display.name)
    command(engine, "RequestShowGuiEvent")
    wait_lines(engine, [HIDDEN] + show_lines())
    window = x_display.wait_window(TITLE)
    artefacts = tmp_path / "artefacts"
    # A 1 kHz sine at -11.94 dB: every buffer holds a sample within 0.03 dB of its peak, so the
    # meter reads -12 dB (0.8 of the scale) and a little more, never -11.86 dB.
    with JackTestClient(jack_server, tmp_path, feeds={"in_0": "sine:1000:0.253"}, records=["out_0"]) as client:
        client.wait_connected()
        tab = wait_for(lambda: (lambda t: t if t.meter(0) != (0, 0) else None)(
            audio_tab(x_display, window, artefacts / "1-input.png")), 20, 0.2, "the input meter")
        time.sleep(0.3)
        tab = audio_tab(x_display, window, artefacts / "1-input.png")
        assert tab.lamp_colour() == GREEN
        assert tab.meter(0) == (294, 42), "input: green to -18 dB, yellow to -12 dB"
        assert tab.meter(1) == (0, 0), "nothing reaches the outputs yet"

        x_display.click(window, *tab.controls().checkbox)  # 监听
        tab = wait_for(lambda: (lambda t: t if t.meter(1) == (294, 42) else None)(
            audio_tab(x_display, window, artefacts / "2-monitoring.png")), 20, 0.2, "the output meter")
        time.sleep(0.5)
    out = client.recordings["out_0"]
    assert len(out) > 44100
    assert numpy.abs(out[:2048]).max() == 0.0, "silent before monitoring"
    tail = out[-22050:]
    assert abs(numpy.sqrt(numpy.mean(tail ** 2)) - 0.253 / numpy.sqrt(2)) < 0.01, "the input on the output"

    # The meters' labels in Chinese: "输入幅度" as four glyphs as wide as another renderer sets them.
    for index in (0, 1):
        ink = tab.label_ink(index)
        columns = numpy.flatnonzero(ink.any(axis=0))
        width = reference_width("输入幅度")
        assert distinct_glyphs(ink[:, columns[0]:columns[0] + width], 4)
    assert engine.exit() == 0


def test_refresh_button_reinitialises_the_driver_and_reopens(jack_server, engine_on, x_display, tmp_path):
    engine = engine_on(jack_server, display=x_display.name)
    client = RawClient(engine.port)
    assert " 101 " in client.upgrade()
    command(engine, "RequestShowGuiEvent")
    window = x_display.wait_window(TITLE)
    tab = wait_lamp(x_display, window, tmp_path / "artefacts" / "refresh.png", GREEN)
    x_display.click(window, *tab.controls().refresh)  # 刷新设备
    # The stream closes and opens again, each time telling the client.
    statuses = []
    deadline = time.monotonic() + 30
    while len(statuses) < 2:
        assert time.monotonic() < deadline, f"status messages after the refresh: {statuses}"
        opcode, payload, _ = client.read_message()
        if opcode == 2 and parse_header(payload)["type"] == 6:
            statuses.append(json.loads(payload[32:])["status"])
    assert statuses[-1] == "音频流正常，1声道输入，2声道输出"
    wait_for(lambda: len(stream_ports(jack_server)) == 3, what="the stream's ports again")
    wait_lamp(x_display, window, tmp_path / "artefacts" / "refresh.png", GREEN)
    client.close()
    assert engine.exit() == 0
