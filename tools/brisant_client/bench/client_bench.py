#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""brisant-client benchmark (not a test).

Starts a 44100 Hz JACK dummy server, a sine feeder and the engine with the BrisantGain test plugin
assigned to slot 0 in its config.json, then runs scripts/brisant-client as a user would and prints:
  - record: the client's CPU time (user + system) per second of recorded audio, for --seconds,
    beyond its start-up (interpreter and imports, measured as a status command);
  - process: throughput of a 60 s stereo file through slot 0 in real-time factors (audio seconds
    per wall second of the whole command: reading, converting, sending, waiting, writing),
    median of --rounds; only when the engine has a plugin client (its status names slot 0).

    BRISANT_BUILD_DIR=build /usr/bin/python3 tools/brisant_client/bench/client_bench.py [--seconds 60] [--rounds 5]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import numpy  # noqa: E402
import soundfile  # noqa: E402

from conftest import BIN, PLUGINS  # noqa: E402
from jack_server import JackServer, JackTestClient  # noqa: E402
from nng_harness import describe_plugin  # noqa: E402
from ws_engine import Engine  # noqa: E402

CLIENT = ROOT / "scripts" / "brisant-client"
RATE = 44100


def run_client(port, *args):
    """(completed process, child CPU seconds, wall seconds) of one client command."""
    before = os.times()
    started = time.monotonic()
    result = subprocess.run([str(CLIENT), "--port", str(port), *map(str, args)], capture_output=True, text=True)
    wall = time.monotonic() - started
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    if result.returncode not in (0, 3):
        sys.exit(f"brisant-client {' '.join(map(str, args))} failed: {result.stderr.strip()}")
    return result, cpu, wall


def wait_for_slot(port, slot, timeout=60.0):
    """The plugin status once it names the slot; None when the engine sends no plugin status."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        plugins = json.loads(run_client(port, "status")[0].stdout)["plugins"]
        if plugins is None or str(slot) in plugins:
            return plugins
        time.sleep(0.5)
    sys.exit(f"slot {slot} was not loaded within {timeout:g} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the recording")
    parser.add_argument("--rounds", type=int, default=5, help="process runs of the 60 s file")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="client-bench-") as directory:
        directory = pathlib.Path(directory)
        home = directory / "home"
        (home / ".config").mkdir(parents=True)
        gain = describe_plugin(BIN, PLUGINS / "BrisantGain.vst3")[0]
        with JackServer(rate=RATE) as server:
            engine = Engine(directory, server.client_env({"HOME": str(home), "SHOULD_SUICIDE": "no"}))
            config = {"PluginPanel": {"slots": {"0": {"tag": "PLUGIN", "rawXmlStr": gain}}}}
            (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
            with engine, JackTestClient(server, directory, feeds={"in_0": "sine:1000:0.5"},
                                        seconds=args.seconds + 600) as feeder:
                feeder.wait_connected()
                _, startup, _ = run_client(engine.port, "status")
                _, cpu, wall = run_client(engine.port, "record", directory / "take.wav", "--seconds", args.seconds)
                steady = cpu - startup
                print(f"record: {args.seconds:g} s of audio in {wall:.2f} s, client CPU {cpu:.3f} s, of which "
                      f"{startup:.3f} s start-up (a status command's CPU); beyond start-up "
                      f"{1000 * steady / args.seconds:.2f} ms per second of audio ({100 * steady / args.seconds:.2f} % of one core)")

                plugins = wait_for_slot(engine.port, 0)
                if plugins is None:
                    print("process: not measured: the engine sends no plugin status (no plugin client)")
                    return
                rng = numpy.random.default_rng(1)
                samples = rng.uniform(-0.5, 0.5, (60 * RATE, 2)).astype(numpy.float32)
                soundfile.write(directory / "in.wav", samples, RATE, subtype="FLOAT")
                factors = []
                for _ in range(args.rounds):
                    _, cpu, wall = run_client(engine.port, "process", directory / "in.wav", directory / "out.wav",
                                              "--slot", 0)
                    factors.append(60.0 / wall)
                    print(f"process: 60 s stereo in {wall:.2f} s = {60.0 / wall:.1f}x real time "
                          f"(client CPU {cpu:.2f} s)")
                output, _ = soundfile.read(directory / "out.wav", dtype="float32")
                exact = numpy.array_equal(output, samples * numpy.float32(0.5))
                print(f"process: median {statistics.median(factors):.1f}x real time over {args.rounds} runs "
                      f"(target > 50x); output {'is' if exact else 'is NOT'} exactly input x 0.5")


if __name__ == "__main__":
    main()
