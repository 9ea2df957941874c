#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Figures, not a test: the engine's CPU per second with its settings window hidden and shown.

Starts a JACK dummy server, an Xvfb display and build/bin/brisant (a full-duplex stream, so the
window starts hidden), then measures the engine's CPU time over SECONDS (default 10) hidden and
again shown on the audio tab, and shown also that of the window's process (brisant-window, which
puts the frames into the window). Run from the checkout with Debian's python:

    /usr/bin/python3 engine/gui/bench/window_cpu.py [SECONDS]
"""
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests" / "e2e"))

from jack_server import JackServer  # noqa: E402
from ws_engine import Engine  # noqa: E402
from x_display import XDisplay  # noqa: E402


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_per_second(pids, seconds):
    start_cpu, start = [cpu_seconds(pid) for pid in pids], time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    return [(cpu_seconds(pid) - before) / elapsed for pid, before in zip(pids, start_cpu)]


def window_process(engine_pid):
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            name, fields = stat.read_text().rsplit(")", 1)
        except OSError:
            continue
        if name.endswith("(brisant-window") and int(fields.split()[1]) == engine_pid:
            return int(stat.parent.name)
    raise RuntimeError("no window process")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    with tempfile.TemporaryDirectory() as directory, JackServer(rate=44100) as server:
        home = pathlib.Path(directory) / "home"
        (home / ".config").mkdir(parents=True)
        display = XDisplay().start()
        try:
            env = server.client_env({**os.environ, "HOME": str(home), "SHOULD_SUICIDE": "no",
                                     "DISPLAY": display.name})
            with Engine(directory, env) as engine:
                time.sleep(2)
                [hidden] = cpu_per_second([engine.process.pid], seconds)
                engine.process.stdin.write(b"RequestShowGuiEvent\n")
                engine.process.stdin.flush()
                display.wait_window("Olvanta: 音频控制面板")
                time.sleep(2)
                shown, window = cpu_per_second([engine.process.pid, window_process(engine.process.pid)], seconds)
                engine.exit()
        finally:
            display.stop()
    print(f"engine CPU, window hidden: {hidden * 100:.2f} % of one core")
    print(f"engine CPU, window shown:  {shown * 100:.2f} % of one core (+{(shown - hidden) * 100:.2f})")
    print(f"window process CPU, shown: {window * 100:.2f} % of one core")


main()
