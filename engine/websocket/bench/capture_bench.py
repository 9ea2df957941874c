#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Real-time capture benchmark of the engine's WebSocket stream (not a test).

Starts a JACK dummy server at 44100 Hz, the engine and a test client feeding a sine into the
engine's input, then receives the type-0 messages for --seconds (600 by default) and prints:
  - frames delivered to the client / frames captured by the audio callback in the same window
    (target 1.0000), and the delivered frames against the capture ticks' own count (trace "wssrc");
  - the inter-arrival of capture messages: median and p99 as ratios of the 20 ms ideal;
  - the engine's CPU time (user + system) per capture tick.

    BRISANT_BUILD_DIR=/work/main/build /usr/bin/python3 engine/websocket/bench/capture_bench.py [--seconds 600]
"""
import argparse
import os
import pathlib
import struct
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import numpy  # noqa: E402

from jack_server import JackServer, JackTestClient  # noqa: E402
from conftest import ring_folder  # noqa: E402
from ws_engine import Engine, RawClient, parse_capture  # noqa: E402

PA_RECORD = 88
WSSRC_RECORD = 32
RING = 2048


class RingFollower:
    """Collects every new record of a trace ring. Its index wraps at 2048 records, so poll well
    within the time the engine takes to write that many (about 24 s for 512-frame callbacks)."""

    def __init__(self, path, size, fmt):
        self.path, self.size, self.fmt = path, size, fmt
        self.seen = None
        self.records = []

    def poll(self):
        if not self.path.exists():
            return
        data = self.path.read_bytes()
        next_slot = struct.unpack_from("<Q", data, self.size * RING)[0]
        if self.seen is not None:
            for i in range((next_slot - self.seen) % RING):
                slot = (self.seen + i) % RING
                self.records.append(struct.unpack_from(self.fmt, data, slot * self.size))
        self.seen = next_slot


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch, JackServer(rate=44100) as server:
        home = pathlib.Path(scratch) / "home"
        (home / ".config").mkdir(parents=True)
        env = {**server.env, "HOME": str(home), "SHOULD_SUICIDE": "no"}
        config = ring_folder(home)
        pacallback = RingFollower(config / "com.quorvel.tarnel-debug-pacallback", PA_RECORD, "<dddqqQ")
        wssrc = RingFollower(config / "com.quorvel.tarnel-debug-wssrc", WSSRC_RECORD, "<qqQi")
        with Engine(scratch, env) as engine, \
                JackTestClient(server, scratch, feeds={"in_0": "sine:997:0.5"},
                               seconds=int(args.seconds) + 120) as feeder:
            feeder.wait_connected()
            time.sleep(1.0)
            pacallback.poll()
            wssrc.poll()

            client = RawClient(engine.port)
            assert client.upgrade().startswith("HTTP/1.1 101 ")
            connected_ms = time.time() * 1000
            cpu_start = cpu_seconds(engine.process.pid)
            arrivals, delivered, messages = [], 0, 0
            deadline = time.monotonic() + args.seconds
            next_poll = time.monotonic() + 2
            closing = False
            while True:
                now = time.monotonic()
                if not closing and now >= deadline:
                    cpu_end = cpu_seconds(engine.process.pid)
                    client.send_frame(8, struct.pack(">H", 1000))
                    closing = True
                if now >= next_poll:
                    pacallback.poll()
                    wssrc.poll()
                    next_poll = now + 2
                opcode, message, _ = client.read_message()
                if opcode == 8:
                    break
                frames = parse_capture(message)[1]
                if not closing:
                    arrivals.append(time.monotonic())
                delivered += frames
                messages += 1
            closed_ms = time.time() * 1000
            client.close()
            time.sleep(0.5)
            pacallback.poll()
            wssrc.poll()

    captured = sum(r[5] for r in pacallback.records if connected_ms <= r[3] <= closed_ms)
    sent = sum(r[2] for r in wssrc.records if r[3] in (0, 1))
    ticks = sum(1 for r in wssrc.records if r[3] in (0, 1))
    gaps = numpy.diff(numpy.array(arrivals)) / 0.020
    print(f"seconds                        {args.seconds:.0f}")
    print(f"capture messages received      {messages}")
    print(f"frames delivered               {delivered}")
    print(f"frames captured (callbacks)    {captured}")
    print(f"delivered / captured           {delivered / captured:.4f}" if captured else "no capture records")
    print(f"delivered / sent by ticks      {delivered / sent:.4f} ({ticks} ticks)" if sent else "no wssrc records")
    print(f"inter-arrival median / 20 ms   {numpy.median(gaps):.3f}")
    print(f"inter-arrival p99 / 20 ms      {numpy.percentile(gaps, 99):.3f}")
    print(f"inter-arrival max / 20 ms      {gaps.max():.3f}")
    print(f"engine CPU per capture tick    {1000 * (cpu_end - cpu_start) / max(1, len(arrivals)):.3f} ms")


if __name__ == "__main__":
    main()
