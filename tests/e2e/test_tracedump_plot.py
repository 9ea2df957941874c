# SPDX-License-Identifier: GPL-3.0-or-later
"""tracedump --plot pacallback: the timeline picture of the last 2048 callbacks, drawn from ring
files a test writes through the rings' own layout (a glitch of every kind at a known callback),
checked in the SVG's elements and in the PNG's pixels; and the plot of a real engine's rings."""
import re
import struct
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import BIN, ring_folder
from jack_server import jack_available, jack_server, jack_server_factory  # noqa: F401 (fixtures)
from ws_engine import Engine, wait_for

RECORDS = 2048
PACALLBACK = ("com.quorvel.tarnel-debug-pacallback", struct.Struct("<dddqqQQQQQBBHI"))
WSSRC = ("com.quorvel.tarnel-debug-wssrc", struct.Struct("<qqQi4x"))
SVG = "{http://www.w3.org/2000/svg}"

RATE, FRAMES = 48000, 512
WRITTEN = 2100            # more than the ring holds: the oldest 52 are overwritten
SHOWN_FROM = WRITTEN - RECORDS
OVERFLOW = range(1000, 1004)
PREFILL = range(300, 341)
LIVE = range(400, 601)     # live audio plays; callback 601 runs dry
LATE = 1500                # three periods after the callback before it
BASE_MS = 1_700_000_000_000


def write_ring(path, record, records):
    data = bytearray(record.size * RECORDS + 8)
    for number, fields in enumerate(records):
        record.pack_into(data, (number % RECORDS) * record.size, *fields)
    struct.pack_into("<Q", data, record.size * RECORDS, len(records) % RECORDS)
    path.write_bytes(bytes(data))


def synthetic_rings(directory):
    callbacks, period = [], FRAMES / RATE
    clock = 10.0
    for i in range(WRITTEN):
        clock += period * (3 if i == LATE else 1)
        start = BASE_MS + round(clock * 1000)
        taken = 470
        accepted = 0 if i in OVERFLOW else taken
        live = FRAMES if i in LIVE else (100 if i == LIVE.stop else 0)
        fill = 2000 if i in LIVE else 0
        callbacks.append((clock - 0.01, clock, clock + 0.02, start, start + (1 if i % 7 == 0 else 0), FRAMES,
                          FRAMES, taken, accepted, 0, 1 if i in PREFILL else 0, 0, live, fill))
    write_ring(directory / PACALLBACK[0], PACALLBACK[1], callbacks)
    ticks = [(BASE_MS + 10_000 + 20 * k, BASE_MS + 10_000 + 20 * k, 882, 1) for k in range(1300)]
    write_ring(directory / WSSRC[0], WSSRC[1], ticks[-RECORDS:])


def run_plot(*args, env=None):
    return subprocess.run([str(BIN / "tracedump"), "--plot", *map(str, args)], capture_output=True, text=True,
                          timeout=60, env=env)


def x_of(callback):
    """The SVG x of a callback shown in the plot (80 px margin, 1096 px for 2048 callbacks)."""
    return 80 + (callback - SHOWN_FROM) * 1096 / (RECORDS - 1)


def test_the_svg_shows_timing_fill_and_a_mark_for_each_glitch(tmp_path):
    synthetic_rings(tmp_path)
    out = tmp_path / "plot.svg"
    result = run_plot("pacallback", out, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"2048 callbacks plotted into {out}"

    root = ET.parse(out).getroot()
    title = "".join(root.find(f"{SVG}text").itertext())
    assert "the last 2048 callbacks" in title and "device rate 48000 Hz" in title

    lines = {element.get("class"): element.get("points").split() for element in root.iter(f"{SVG}polyline")}
    assert len(lines["duration"]) == len(lines["period"]) == RECORDS
    assert len(lines["interval"]) == RECORDS - 1, "the oldest callback has no interval"
    assert len(lines["fill"]) == RECORDS
    assert len(set(point.split(",")[1] for point in lines["period"])) == 1, "one period throughout"

    def bands(css):
        return [(float(r.get("x")), float(r.get("width"))) for r in root.iter(f"{SVG}rect") if r.get("class") == css]

    half = 0.5 * 1096 / (RECORDS - 1)
    for css, callbacks in (("prefilling", PREFILL), ("overflow", OVERFLOW), ("underflow", [LIVE.stop]), ("late", [LATE])):
        found = bands(css)
        assert len(found) == 1, (css, found)
        left, width = found[0]
        expected_left, expected_right = x_of(callbacks[0]) - half, x_of(callbacks[-1]) + half
        if expected_right - expected_left < 3:  # a lone callback is drawn 3 px wide around its place
            middle = (expected_left + expected_right) / 2
            expected_left, expected_right = middle - 1.5, middle + 1.5
        assert (left, left + width) == (pytest.approx(expected_left, abs=0.1), pytest.approx(expected_right, abs=0.1))


def pixel(png, x, y):
    text = subprocess.run(["/usr/bin/convert", str(png), "-crop", f"1x1+{x}+{y}", "txt:-"], capture_output=True,
                          text=True, check=True).stdout
    return re.search(r"#([0-9A-F]{6})", text).group(1)


def test_the_png_has_the_marks_in_their_colours(tmp_path):
    synthetic_rings(tmp_path)
    out = tmp_path / "plot.png"
    result = run_plot("PaCallback", out, tmp_path)
    assert result.returncode == 0, result.stderr
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", data[16:24]) == (1200, 706)
    assert not list(tmp_path.glob("*.tmp")), "the intermediate SVG is removed"
    row = {"prefilling": 0, "overflow": 1, "underflow": 2, "late": 3}
    colours = {"prefilling": "BBBBBB", "overflow": "D62728", "underflow": "E377C2", "late": "FF7F0E"}
    for name, callback in (("prefilling", 320), ("overflow", 1001), ("underflow", LIVE.stop), ("late", LATE)):
        y = 570 + row[name] * 24 + 12
        assert pixel(out, int(x_of(callback)), y) == colours[name], name
        assert pixel(out, int(x_of(callback + 60)), y) == "FFFFFF", f"{name} only where it happened"


@pytest.mark.parametrize("args, message", [
    (["WsSrc", "out.svg"], "Only the pacallback ring can be plotted"),
    (["pacallback", "out.pdf"], "written as .svg or .png"),
    (["pacallback"], "Usage"),
    (["pacallback", "out.svg", "missing-dir"], "No pacallback ring at"),
    (["pacallback", "out.svg", "empty-ring"], "holds no callback yet"),
], ids=["other-ring", "other-format", "no-output", "no-ring-file", "empty-ring"])
def test_plot_errors(tmp_path, args, message):
    (tmp_path / "empty-ring").mkdir()
    write_ring(tmp_path / "empty-ring" / PACALLBACK[0], PACALLBACK[1], [])
    result = subprocess.run([str(BIN / "tracedump"), "--plot", *args], capture_output=True, text=True, cwd=tmp_path,
                            timeout=60)
    assert result.returncode == 1
    assert message in result.stderr
    assert not (tmp_path / "out.svg").exists()


@pytest.mark.skipif(not jack_available(), reason="needs jackd and the JACK test client")
def test_the_plot_of_a_running_engines_rings(tmp_path, home, jack_server):
    env = jack_server.client_env({"HOME": str(home), "XDG_RUNTIME_DIR": str(ring_folder(home)), "SHOULD_SUICIDE": "false"})
    with Engine(tmp_path / "engine", env) as engine:
        out = tmp_path / "engine.svg"

        def plotted():
            result = run_plot("pacallback", out, env=env)
            return result.returncode == 0 and int(result.stdout.split()[0]) >= 50

        wait_for(plotted, timeout=30, interval=0.5, what="a plot of 50 callbacks")
        assert engine.process.poll() is None
    root = ET.parse(out).getroot()
    # The rate is measured from the stream's clock: a dummy server on a loaded machine runs
    # slower than its nominal 44100 Hz, so only its presence is checked here.
    assert re.search(r"device rate [1-9][0-9]* Hz", "".join(root.find(f"{SVG}text").itertext()))
    fill = [p for p in root.iter(f"{SVG}polyline") if p.get("class") == "fill"]
    assert fill, "the engine's capture messages give the fill"
