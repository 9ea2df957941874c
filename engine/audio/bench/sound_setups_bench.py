#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Sound setups side by side: the engine on three audio routes, one after the other (not a test).

Starts, in turn, a JACK dummy server (44100 Hz, 512-frame periods), a headless PipeWire server
reached through ALSA's "default" device, and the same PipeWire server through its JACK library
(a stored JACK profile, which opens at the graph's 48000 Hz), each with the test fixtures of
tests/e2e and a sine fed into the engine's input. On each it runs the real engine and one
WebSocket client for --seconds that streams live playback (20 ms chunks paced by the device's
clock, as live_playback_bench.py does) and stamps each capture message as it arrives. Then it
prints one table:

  - callback cost: from the engine's "pacallback" trace ring, whose start and end stamps are whole
    milliseconds. Their difference averaged over thousands of callbacks is the mean cost (the
    stamps' phase is random against the callback), given in us; the p99 is in whole ms and tells
    how often a callback was kept from running for a millisecond or more.
  - capture pace: the frames the capture messages carried against the wall clock at their arrival,
    in % off 44100 frames a second: the slope of a straight line through (arrival, frames so far)
    of every message, so the arrival jitter of single messages (a few ms) averages out; over 60 s
    the measurement's own error is well under 0.01 % (the first and last message alone would carry
    their own delay of up to tens of ms into the figure). "gap max" is the longest wait between two
    capture messages and when it came.
  - live playback latency: from a chunk's arrival to its first sample at the output (DAC time),
    median and p99, as live_playback_bench.py computes it.

    BRISANT_BUILD_DIR=$PWD/build /usr/bin/python3 engine/audio/bench/sound_setups_bench.py [--seconds 60] [--routes jackd,pw-alsa,pw-jack]
"""
import argparse
import asyncio
import json
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import conftest  # noqa: E402,F401 (first: it puts tools/ on the path)
import numpy  # noqa: E402
import websockets  # noqa: E402

from brisant_client import protocol  # noqa: E402
from jack_server import JackServer, JackTestClient  # noqa: E402
from live_client import RATE, TICK, DeviceClock, TraceFollower  # noqa: E402
from live_playback_bench import latencies_ms  # noqa: E402
from pipewire_server import PipeWireServer  # noqa: E402
from ws_engine import Engine  # noqa: E402

PERIOD = 512
NORMAL = "音频流正常，1声道输入，2声道输出"
JACK_PROFILE = {"Audio": {"hostApiType": 12, "hostApiName": "JACK Audio Connection Kit", "sampleRate": 44100,
                          "framesPerBuffer": PERIOD, "inputDevice": 0, "inputDeviceName": "Brisant Test Source",
                          "inputChannelCount": 1, "outputDevice": 0, "outputDeviceName": "Brisant Test Sink",
                          "outputChannelCount": 2}}


class RingFollower(TraceFollower):
    """A trace ring in the engine's XDG_RUNTIME_DIR, which PipeWire's clients share with it."""

    def __init__(self, home, folder, ring="pacallback"):
        super().__init__(home, ring)
        self.path = folder / self.path.name


async def measure(port, home, folder, seconds):
    """(device rate, capture arrivals [(monotonic s, frames)], pacallback records, wssink records)
    of one session: wait for the running stream, then stream live playback and stamp captures."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None, compression=None) as ws:
        # Every message is stamped as it arrives, from the start: a backlog read late would count
        # as arriving at once.
        arrivals = []
        statuses = asyncio.Queue()
        measuring = False

        async def read():
            async for data in ws:
                now = time.monotonic()
                message = protocol.decode(data)
                if isinstance(message, protocol.CaptureMessage):
                    if measuring:
                        arrivals.append((now, message.frames))
                elif isinstance(message, protocol.JsonMessage) and message.header.type == protocol.AUDIO_STATUS:
                    statuses.put_nowait(message.document)

        reader = asyncio.create_task(read())
        rate = None
        deadline = time.monotonic() + 30
        while rate is None:
            if time.monotonic() > deadline:
                raise RuntimeError("the engine's stream did not run within 30 s")
            await ws.send(protocol.status_query())
            status = await asyncio.wait_for(statuses.get(), 10)
            if status["status"] == NORMAL:
                rate = status["sampleRate"]
            else:
                await asyncio.sleep(0.2)
        await asyncio.sleep(2.0)  # past the stream's first seconds, which the server may still be linking

        frames = int(seconds * RATE)
        rng = numpy.random.default_rng(1)
        samples = (rng.uniform(0.05, 0.5, (frames, 2)) * rng.choice([-1, 1], (frames, 2))).astype(numpy.float32)
        clock = DeviceClock(home, rate=int(rate))
        clock.path = folder / clock.path.name
        with RingFollower(home, folder) as callbacks, RingFollower(home, folder, "wssink") as chunks:
            measuring = True
            start = clock()
            for k, at in enumerate(range(0, frames, TICK)):
                due = k * TICK / RATE
                while (delay := start + due - clock()) > 0:
                    await asyncio.sleep(min(delay, 0.002))
                await ws.send(protocol.live_playback(samples[at:at + TICK]))
            measuring = False
        reader.cancel()
        return rate, arrivals, callbacks.records, chunks.records


def run_engine(scratch, label, env, home, folder, seconds, config=None):
    engine = Engine(scratch / label, env)
    if config is not None:
        (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
    with engine:
        return asyncio.run(measure(engine.port, home, folder, seconds))


def figures(label, rate, arrivals, callbacks, chunks):
    times = numpy.array([t for t, _ in arrivals])
    counted = numpy.cumsum([f for _, f in arrivals])
    slope = numpy.polyfit(times - times[0], counted, 1)[0]
    cost = numpy.array([r.timeRealEnd - r.timeRealStart for r in callbacks], dtype=float)
    period_us = 1e6 * numpy.median([r.numFrames for r in callbacks]) / rate
    latency = latencies_ms(callbacks, chunks)[50:]
    return {
        "route": label,
        "rate": f"{rate:.0f}",
        "period": f"{numpy.median([r.numFrames for r in callbacks]):.0f}",
        "callbacks": f"{len(callbacks)}",
        "cost mean us": f"{1000 * cost.mean():.0f} ({100 * 1000 * cost.mean() / period_us:.2f} %)",
        "cost p99 ms": f"{numpy.percentile(cost, 99):.0f}",
        "captured s": f"{times[-1] - times[0]:.1f}",
        "pace %": f"{100 * (slope / RATE - 1):+.3f}",
        "gap max ms": f"{1000 * numpy.diff(times).max():.0f} at {times[numpy.diff(times).argmax()] - times[0]:.1f} s",
        "live median ms": f"{numpy.median(latency):.1f}" if len(latency) else "-",
        "live p99 ms": f"{numpy.percentile(latency, 99):.1f}" if len(latency) else "-",
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--routes", default="jackd,pw-alsa,pw-jack")
    args = parser.parse_args()
    routes = args.routes.split(",")

    rows = []
    with tempfile.TemporaryDirectory() as directory:
        scratch = pathlib.Path(directory)
        home = scratch / "home"
        (home / ".config").mkdir(parents=True)
        base = {"HOME": str(home), "SHOULD_SUICIDE": "no"}
        if "jackd" in routes:
            with JackServer(rate=RATE, period=PERIOD) as server, \
                    JackTestClient(server, scratch, feeds={"in_0": "sine:997:0.5"}, seconds=int(args.seconds) + 120):
                folder = home / "run"
                folder.mkdir(exist_ok=True)
                result = run_engine(scratch, "jackd", server.client_env({**base, "XDG_RUNTIME_DIR": str(folder)}),
                                    home, folder, args.seconds)
                rows.append(figures("JACK dummy (jackd)", *result))
        if "pw-alsa" in routes or "pw-jack" in routes:
            pipewire = PipeWireServer(scratch / "pipewire").start()
            try:
                with pipewire.feed(scratch, frequency=997.0, seconds=args.seconds + 120):
                    for route, label, config in (("alsa", "PipeWire, ALSA default", None),
                                                 ("jack", "PipeWire, its JACK", JACK_PROFILE)):
                        if f"pw-{route}" not in routes:
                            continue
                        env = pipewire.client_env(base, route=route)
                        result = run_engine(scratch, f"pw-{route}", env, home, pipewire.runtime, args.seconds, config)
                        rows.append(figures(label, *result))
            finally:
                pipewire.close()

    columns = list(rows[0])
    widths = [max(len(column), *(len(row[column]) for row in rows)) for column in columns]
    print(" | ".join(column.ljust(width) for column, width in zip(columns, widths)))
    print("-|-".join("-" * width for width in widths))
    for row in rows:
        print(" | ".join(row[column].ljust(width) for column, width in zip(columns, widths)))


if __name__ == "__main__":
    main()
