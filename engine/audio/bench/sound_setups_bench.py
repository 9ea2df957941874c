#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Sound setups side by side: the engine on four audio routes, one after the other (not a test).

Starts, in turn, a JACK dummy server (44100 Hz, 512-frame periods) for the JACK backend, and a
headless PipeWire server (its graph's quantum allowed down to 64 frames) reached by the engine's
own PipeWire backend (a stored profile on the test source and sink at 48000 Hz), through ALSA's
"default" device, and through PipeWire's JACK library (a stored JACK profile, which opens at the
graph's 48000 Hz), each with the test fixtures of tests/e2e and a sine fed into the engine's input.
ALSA's "default" is not offered while the PipeWire backend reaches the server, so that route runs
an engine binary from before the backend (--alsa-engine; skipped without one). On each it runs the
real engine and one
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
  - empty periods: the periods of the capture (44100 Hz, the profile's buffer size) that are all
    zero, past the first 2 s.

With --sweep SIZES it then looks, per route, for the lowest buffer size (ascending through SIZES)
whose --seconds of capture has no empty period, and prints a second table. The buffer size is
the profile's framesPerBuffer; jackd runs at that period; PipeWire's JACK library is given it as
PIPEWIRE_LATENCY, as pw-jack -p does (a JACK client cannot ask for a period itself).

    BRISANT_BUILD_DIR=$PWD/build /usr/bin/python3 engine/audio/bench/sound_setups_bench.py [--seconds 60]
        [--routes jackd,pw-native,pw-alsa,pw-jack] [--alsa-engine OLD/build/bin/brisant] [--sweep 128,256,512,1024]
"""
import argparse
import asyncio
import contextlib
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
SETTLE_FRAMES = 2 * RATE
NORMAL = "音频流正常，1声道输入，2声道输出"


def jack_profile(frames):
    return {"Audio": {"hostApiType": 12, "hostApiName": "JACK Audio Connection Kit", "sampleRate": 44100,
                      "framesPerBuffer": frames, "inputDevice": 0, "inputDeviceName": "Brisant Test Source",
                      "inputChannelCount": 1, "outputDevice": 0, "outputDeviceName": "Brisant Test Sink",
                      "outputChannelCount": 2}}


def alsa_profile(frames):
    """ALSA's "default" at the engine's latency floor for ALSA's plugin devices (40 ms)."""
    return {"Audio": {"hostApiType": 8, "hostApiName": "ALSA", "sampleRate": 44100, "framesPerBuffer": frames,
                      "inputDevice": 0, "inputDeviceName": "default", "inputChannelCount": 1,
                      "inputSuggestedLatency": 0.04, "outputDevice": 0, "outputDeviceName": "default",
                      "outputChannelCount": 2, "outputSuggestedLatency": 0.04}}


def pipewire_profile(frames):
    return {"Audio": {"hostApiType": 100, "hostApiName": "PipeWire", "sampleRate": 48000, "framesPerBuffer": frames,
                      "inputDevice": 0, "inputDeviceName": "brisant-source", "inputChannelCount": 1,
                      "outputDevice": 1, "outputDeviceName": "brisant-sink", "outputChannelCount": 2}}


class LowQuantumServer(PipeWireServer):
    """The fixture's server with a graph that may run cycles down to 64 frames."""

    def __init__(self, directory):
        super().__init__(directory)
        drop_in = self.config / "pipewire" / "pipewire.conf.d" / "brisant-test.conf"
        drop_in.write_text(drop_in.read_text().replace("default.clock.min-quantum = 1024",
                                                       "default.clock.min-quantum = 64"))


def empty_periods(samples, frames):
    settled = samples[SETTLE_FRAMES:]
    periods = settled[:len(settled) // frames * frames].reshape(-1, frames)
    return int((~periods.any(axis=1)).sum()), len(periods)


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
        captured = []
        statuses = asyncio.Queue()
        measuring = False

        async def read():
            async for data in ws:
                now = time.monotonic()
                message = protocol.decode(data)
                if isinstance(message, protocol.CaptureMessage):
                    if measuring:
                        arrivals.append((now, message.frames))
                        captured.append(message.samples)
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
        return rate, arrivals, callbacks.records, chunks.records, numpy.concatenate(captured)


def run_engine(scratch, label, env, home, folder, seconds, config=None, binary=None):
    engine = Engine(scratch / label, env)
    if binary is not None:
        engine.binary = pathlib.Path(binary)
    if config is not None:
        (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
    with engine:
        return asyncio.run(measure(engine.port, home, folder, seconds))


def figures(label, frames, rate, arrivals, callbacks, chunks, samples):
    times = numpy.array([t for t, _ in arrivals])
    counted = numpy.cumsum([f for _, f in arrivals])
    slope = numpy.polyfit(times - times[0], counted, 1)[0]
    cost = numpy.array([r.timeRealEnd - r.timeRealStart for r in callbacks], dtype=float)
    period_us = 1e6 * numpy.median([r.numFrames for r in callbacks]) / rate
    latency = latencies_ms(callbacks, chunks)[50:]
    empty, periods = empty_periods(samples, frames)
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
        "empty periods": f"{empty} of {periods}",
    }


def print_table(rows):
    columns = list(rows[0])
    widths = [max(len(column), *(len(row[column]) for row in rows)) for column in columns]
    print(" | ".join(column.ljust(width) for column, width in zip(columns, widths)))
    print("-|-".join("-" * width for width in widths))
    for row in rows:
        print(" | ".join(row[column].ljust(width) for column, width in zip(columns, widths)))
    print(flush=True)


ROUTES = {"jackd": "JACK backend, jackd dummy", "pw-native": "PipeWire backend", "pw-alsa": "PipeWire, ALSA default",
          "pw-jack": "PipeWire, its JACK"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--period", type=int, default=PERIOD, help="the buffer size of the first table")
    parser.add_argument("--routes", default=",".join(ROUTES))
    parser.add_argument("--alsa-engine", help="an engine binary whose ALSA default still leads to PipeWire")
    parser.add_argument("--sweep", help="buffer sizes to try, ascending, for the lowest without an empty period")
    args = parser.parse_args()
    routes = [route for route in args.routes.split(",") if route != "pw-alsa" or args.alsa_engine]
    sizes = [int(size) for size in args.sweep.split(",")] if args.sweep else []

    with tempfile.TemporaryDirectory() as directory:
        scratch = pathlib.Path(directory)
        home = scratch / "home"
        (home / ".config").mkdir(parents=True)
        base = {"HOME": str(home), "SHOULD_SUICIDE": "no"}
        runs = iter(range(1000))

        def session(route, frames, pipewire):
            label = f"{route}-{frames}-{next(runs)}"
            if route == "jackd":
                with JackServer(rate=RATE, period=frames) as server, \
                        JackTestClient(server, scratch, feeds={"in_0": "sine:997:0.5"}, seconds=int(args.seconds) + 120):
                    folder = home / "run"
                    folder.mkdir(exist_ok=True)
                    return run_engine(scratch, label, server.client_env({**base, "XDG_RUNTIME_DIR": str(folder)}),
                                      home, folder, args.seconds)
            env = pipewire.client_env(base, route="jack" if route == "pw-jack" else "alsa")
            config = {"pw-native": pipewire_profile, "pw-jack": jack_profile, "pw-alsa": alsa_profile}[route](frames)
            if route == "pw-jack":
                env["PIPEWIRE_LATENCY"] = f"{frames}/48000"
            return run_engine(scratch, label, env, home, pipewire.runtime, args.seconds, config,
                              args.alsa_engine if route == "pw-alsa" else None)

        pipewire = LowQuantumServer(scratch / "pipewire").start() if any(r.startswith("pw-") for r in routes) else None
        try:
            with (pipewire.feed(scratch, frequency=997.0, seconds=10 * args.seconds + 600) if pipewire
                  else contextlib.nullcontext()):
                print_table([figures(ROUTES[route], args.period, *session(route, args.period, pipewire))
                             for route in routes])
                if sizes:
                    rows = []
                    for route in routes:
                        tried = []
                        lowest = {"lowest without an empty period": "none", "live median ms": "-"}
                        for frames in sizes:
                            result = session(route, frames, pipewire)
                            empty, periods = empty_periods(result[-1], frames)
                            tried.append(f"{frames}: {empty} of {periods}")
                            if empty == 0:
                                latency = latencies_ms(result[2], result[3])[50:]
                                lowest = {"lowest without an empty period": str(frames),
                                          "live median ms": f"{numpy.median(latency):.1f}" if len(latency) else "-"}
                                break
                        rows.append({"route": ROUTES[route], **lowest, "empty periods at each size": ", ".join(tried)})
                    print_table(rows)
        finally:
            if pipewire:
                pipewire.close()


if __name__ == "__main__":
    main()
