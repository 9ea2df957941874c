#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Real-time live playback benchmark (not a test).

Starts a JACK dummy server at 44100 Hz (512-frame periods) and the engine, streams noise over a
WebSocket as 20 ms type-0 chunks paced by this client's clock, for --seconds, and prints from the
engine's "pacallback" and "wssink" traces (the client's clock runs at 1 + --ppm millionths of
the device's, counted from the callbacks' frames, because the dummy server's own clock lags the
wall clock on a loaded machine, by 1 % at a load average of 15; --wall-clock paces by the wall
clock instead, as a real client does, so that lag shows as drift):
  - the latency from a chunk's arrival to its first sample at the output (DAC time), median and
    p99, against the target of prefill + one period + 2 ms (--ppm 0);
  - the fill of the live buffer: its level after prefill and its largest deviation from it over
    one-second means, the last minute's drift, and the underruns after prefill.

    BRISANT_BUILD_DIR=$PWD/build /usr/bin/python3 engine/audio/bench/live_playback_bench.py [--seconds 600] [--ppm 300] [--wall-clock] [--save run.npz]
"""
import argparse
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import numpy  # noqa: E402

from jack_server import JackServer, JackTestClient  # noqa: E402
from live_client import RATE, TICK, DeviceClock, PaCallback, TraceFollower, WsSink, stream, window_means  # noqa: E402
from ws_engine import Engine  # noqa: E402

PERIOD = 512


def latencies_ms(callbacks, chunks):
    """Arrival (wssink start) to the DAC time of each chunk's first frame. The client frames the
    engine had consumed by a callback are those received before it minus the fill it left, so
    this holds while the converter runs too; the frame's place inside its callback is
    interpolated."""
    positions = numpy.cumsum([0] + [c.numFramesPut for c in chunks])
    arrived = numpy.searchsorted([c.timeRealEnd for c in chunks], [r.timeRealStart for r in callbacks], side="right")
    consumed = numpy.maximum.accumulate(positions[arrived] - numpy.array([r.liveFill for r in callbacks]))
    result = []
    for chunk, position in zip(chunks, positions[:-1]):
        m = int(numpy.searchsorted(consumed, position, side="right"))
        if m >= len(callbacks):
            break
        r = callbacks[m]
        before = consumed[m - 1] if m > 0 else 0
        within = (position - before) / (consumed[m] - before) * r.numFrames
        out_ms = r.timeRealStart + 1000 * (r.paTimeDac - r.paTimeCur) + 1000 * within / RATE
        result.append(out_ms - chunk.timeRealStart)
    return numpy.array(result)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--ppm", type=float, default=0.0)
    parser.add_argument("--wall-clock", action="store_true", help="pace the client by the wall clock")
    parser.add_argument("--save", metavar="FILE.npz", help="also keep the traced records there, for a closer look")
    args = parser.parse_args()

    frames = int(args.seconds * RATE)
    rng = numpy.random.default_rng(1)
    samples = (rng.uniform(0.05, 0.5, (frames, 2)) * rng.choice([-1, 1], (frames, 2))).astype(numpy.float32)
    with tempfile.TemporaryDirectory() as scratch, JackServer(rate=RATE, period=PERIOD) as server:
        home = pathlib.Path(scratch) / "home"
        (home / ".config").mkdir(parents=True)
        env = server.client_env({"HOME": str(home), "SHOULD_SUICIDE": "no"})
        with Engine(scratch, env) as engine, \
                JackTestClient(server, scratch, feeds={"in_0": "sine:997:0.5"}, seconds=int(args.seconds) + 120) as feeder:
            feeder.wait_connected()
            with TraceFollower(home) as callbacks, TraceFollower(home, "wssink") as chunks:
                timer = time.monotonic if args.wall_clock else DeviceClock(home)
                stream(engine.port, samples, chunk=TICK, clock=1 + args.ppm * 1e-6, timer=timer)
            engine.exit()

    records = callbacks.records
    if args.save:
        numpy.savez(args.save, pacallback=numpy.array(records), pacallback_fields=PaCallback._fields,
                    wssink=numpy.array(chunks.records), wssink_fields=WsSink._fields)
    playing = [i for i, r in enumerate(records) if r.OOLive > 0]
    during = records[playing[0]:playing[-1]]
    underruns = sum(1 for r in during if r.OOLive < r.numFrames)
    dry = [i for i in range(1, len(during))
           if during[i - 1].OOLive == during[i - 1].numFrames and during[i].OOLive < during[i].numFrames]
    means = window_means(during, RATE)
    # A late stream comes back with a longer prefill and its burst drains: the level held since
    # the last time it ran dry, from 30 s after it.
    settled = window_means(during[(dry[-1] if dry else 0) + int(30 * RATE / PERIOD):], RATE)
    anchor = numpy.median(means[:5])  # the level the engine holds: the median of the first five
    deviation = numpy.array(means) - anchor
    tail = numpy.array(means[-60:])
    slope = numpy.polyfit(numpy.arange(len(tail)), tail, 1)[0] if len(tail) > 2 else float("nan")
    prefill = 2 * TICK + PERIOD
    print(f"seconds streamed               {args.seconds:.0f} at {args.ppm:+.0f} ppm")
    print(f"callbacks traced               {len(records)} ({len(during)} while playing)")
    print(f"underruns after prefill        {underruns} callbacks short, in {len(dry)} runs dry")
    print(f"converter engaged              {'yes' if during[-1].isConverting else 'no'}")
    print(f"fill after prefill             {anchor:.0f} frames ({1000 * anchor / RATE:.1f} ms), prefill target {prefill}")
    print(f"fill deviation, 1 s means      max |{numpy.abs(deviation).max():.0f}| frames, "
          f"p95 |{numpy.percentile(numpy.abs(deviation), 95):.0f}| (one period = {PERIOD})")
    if len(settled) > 5:
        level = numpy.median(settled)
        off = numpy.abs(numpy.array(settled) - level)
        print(f"fill from 30 s after running dry  {len(settled)} s at {level:.0f} frames, 1 s means off it by "
              f"median {numpy.median(off):.0f}, p95 {numpy.percentile(off, 95):.0f}, max {off.max():.0f} frames")
    print(f"fill drift over the last minute {slope:+.2f} frames/s (uncorrected: {RATE * args.ppm * 1e-6:+.1f})")
    if args.ppm == 0:
        latency = latencies_ms(records, chunks.records)[50:]
        target = 1000 * (prefill + PERIOD) / RATE + 2
        print(f"arrival to output latency      median {numpy.median(latency):.1f} ms, "
              f"p99 {numpy.percentile(latency, 99):.1f} ms (target {target:.1f} ms)")


if __name__ == "__main__":
    main()
