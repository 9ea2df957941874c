#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Hung plugin host benchmark (not a test).

Starts the engine with the BrisantGain test plugin restored into slot 0, stops its Brisant4 with
SIGSTOP (as a deadlocked plugin would hold it) and, for --seconds (20 by default), sends stereo
blocks of 1 MiB of samples as fast as the engine takes them (it stops reading from the client
once the room for the answers owed is gone), while a reader thread takes every message the engine
sends. Prints the blocks sent, the blocks answered with 0 frames (type 2), the engine's resident
memory at the start, its peak and at the end, and the gaps between
capture messages (type 0, one per 20 ms tick of the engine's loop): their median, 99th percentile
and maximum, the longest minus 20 ms being an upper bound of the longest stall of the loop (the
client's own delays count in it). Then the host runs again and the kept blocks are drained.

    BRISANT_BUILD_DIR=$PWD/build /usr/bin/python3 engine/plugins/bench/hung_host_bench.py [--seconds 20]
"""
import argparse
import json
import os
import pathlib
import signal
import statistics
import struct
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import numpy as np  # noqa: E402

from conftest import BIN, PLUGINS  # noqa: E402
from nng_harness import describe_plugin  # noqa: E402
from ws_engine import Engine, RawClient, frame, parse_header  # noqa: E402

FRAMES, CHANNELS = 131072, 2


def resident_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def host_pid(engine_pid):
    for task in pathlib.Path(f"/proc/{engine_pid}/task").iterdir():
        for pid in (task / "children").read_text().split():
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "Brisant4":
                return int(pid)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="brisant-hung-host-") as directory:
        directory = pathlib.Path(directory)
        home = directory / "home"
        (home / ".config").mkdir(parents=True)
        engine = Engine(directory / "engine", {**os.environ, "HOME": str(home), "SHOULD_SUICIDE": "false",
                                                "JACK_NO_START_SERVER": "1"})
        xml = describe_plugin(BIN, PLUGINS / "BrisantGain.vst3")[0]
        (engine.runtime / "config.json").write_text(
            '{"version": 4, "PluginPanel": {"slots": {"0": %s}}}'
            % json.dumps({"tag": "PLUGIN", "name": "BrisantGain", "rawXmlStr": xml}))
        engine.start()
        try:
            run(engine, args.seconds)
        finally:
            engine.stop()


def run(engine, seconds):
    client = RawClient(engine.port, timeout=60)
    assert " 101 " in client.upgrade()
    send_lock = threading.Lock()
    state = {"captures": [], "refused": 0, "processed": 0, "status": None, "stop": False}

    def reader():
        while not state["stop"]:
            try:
                opcode, data, _ = client.read_message()
            except (TimeoutError, OSError):
                return
            if opcode == 8:
                return
            msg_type = parse_header(data)["type"]
            if msg_type == 0:
                state["captures"].append(time.monotonic())
            elif msg_type == 2:
                frames = struct.unpack_from("<i", data, 36)[0]
                state["refused" if frames == 0 else "processed"] += 1
            elif msg_type == 5:
                state["status"] = data[32:]

    def send(msg_type, payload):
        with send_lock:
            client.send_frame(2, frame(msg_type, payload))

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    deadline = time.monotonic() + 60
    while state["status"] in (None, b"{}") and time.monotonic() < deadline:
        send(5, b"")
        time.sleep(0.2)
    pid = host_pid(engine.process.pid)
    samples = np.random.default_rng(1).uniform(-1, 1, (FRAMES, CHANNELS)).astype("<f4").tobytes()
    block = struct.pack("<iiiii", 0, FRAMES, CHANNELS, 0, 1) + samples

    rss = [resident_kib(engine.process.pid)]
    os.kill(pid, signal.SIGSTOP)
    began = time.monotonic()
    state["captures"].clear()
    flood = {"sent": 0}

    def flooder():
        # A send may wait while the engine reads nothing more; it ends once the host runs again.
        while time.monotonic() - began < seconds:
            send(1, block)
            flood["sent"] += 1

    flooding = threading.Thread(target=flooder, daemon=True)
    flooding.start()
    while time.monotonic() - began < seconds:
        time.sleep(1)
        rss.append(resident_kib(engine.process.pid))
    captures = list(state["captures"])
    os.kill(pid, signal.SIGCONT)
    flooding.join()
    sent = flood["sent"]
    # Every block is answered, in order: processed once the host runs again, or with 0 frames.
    answered, last_change = 0, time.monotonic()
    while answered < sent and time.monotonic() - last_change < 15:
        time.sleep(0.1)
        if state["refused"] + state["processed"] != answered:
            answered, last_change = state["refused"] + state["processed"], time.monotonic()
    state["stop"] = True
    refused = state["refused"]
    kept = sent - refused

    gaps = sorted((b - a) * 1000 for a, b in zip(captures, captures[1:]))
    print(f"{seconds:g} s with the host stopped: {sent} blocks of {FRAMES * CHANNELS * 4} bytes sent, "
          f"{refused} answered with 0 frames, {kept} kept for the host ({state['processed']} came back processed "
          f"once it ran again)")
    print(f"engine RSS: {rss[0] / 1024:.0f} MiB at the start, {max(rss) / 1024:.0f} MiB peak, "
          f"{rss[-1] / 1024:.0f} MiB at the end of the flood")
    if gaps:
        print(f"capture message gaps: {len(gaps)} gaps, median {statistics.median(gaps):.1f} ms, "
              f"p99 {gaps[int(0.99 * (len(gaps) - 1))]:.1f} ms, max {gaps[-1]:.1f} ms "
              f"(longest loop stall at most {gaps[-1] - 20:.1f} ms)")
    print(f"load average {os.getloadavg()[0]:.1f}")
    client.close()


if __name__ == "__main__":
    main()
