#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Every installed LV2 plugin with audio inputs through Brisant4 and through the lilv reference
host: 4096 frames of noise (mono for plugins with one main audio input, else stereo; side-chain
inputs are silent in both). Plugins without audio inputs are loaded and run once, for crashes., 512-frame runs,
the host's output compared bit for bit with the reference's, shifted by the latency. Prints one
line per plugin that does not match and the totals: matching, differing, refused by the host,
failing in the reference, crashing the host.

    BRISANT_BUILD_DIR=$PWD/build /usr/bin/python3 host/lv2/bench/lv2_reference_bench.py [URI ...]
"""
import collections
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests" / "e2e"))
from conftest import BIN  # noqa: E402
from lv2_reference import host_matches_reference, load_lv2, reference  # noqa: E402
from nng_harness import EVENT_REPORT, PROCESS_AUDIO_RESULT, HostHarness, encode_process_audio  # noqa: E402


def plugins_with_inputs():
    listing = subprocess.run([str(BIN / "lv2-reference-host"), "--list"], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        uri, inputs, outputs, library = line.split(maxsplit=3)
        yield uri, int(inputs), library


def draws_random_numbers(library):
    """Whether the plugin's code calls the C library's process-wide random generator, whose
    sequence depends on everything else the process did before."""
    symbols = subprocess.run(["nm", "-D", "--undefined-only", library], capture_output=True, text=True).stdout
    return any(line.split()[-1].split("@")[0] in ("rand", "random", "rand_r", "drand48", "lrand48")
               for line in symbols.splitlines() if line.strip())


def main():
    wanted = sys.argv[1:]
    plugins = [(u, n, lib) for u, n, lib in plugins_with_inputs() if not wanted or u in wanted]
    totals = collections.Counter()
    with tempfile.TemporaryDirectory() as folder:
        host = None
        for number, (uri, inputs, library) in enumerate(plugins):
            if host is None or host.process.poll() is not None:
                host = HostHarness(BIN, pathlib.Path(folder) / f"host{number}").start()
                host.receive()
            samples = np.random.default_rng(7).uniform(-0.5, 0.5, (1 if inputs == 1 else 2, 4096)).astype(np.float32)
            if inputs == 0:
                # Nothing to compare (instruments, generators, MIDI tools): loaded and run once.
                try:
                    loaded = load_lv2(host, 0, uri)
                    if loaded:
                        host.send(encode_process_audio(0, samples))
                        host.receive_until(lambda m: m.type == PROCESS_AUDIO_RESULT, timeout=60)
                    totals["without audio inputs, " + ("loaded and run" if loaded else "refused by the host")] += 1
                except Exception:  # noqa: BLE001 - the host went away or hung
                    totals["without audio inputs, crash the host"] += 1
                    print(f"crashes the host: {uri}")
                    host.stop()
                    host = None
                continue
            try:
                latency, outputs = reference(uri, samples)
                if latency + samples.shape[1] > outputs.shape[1]:
                    latency, outputs = reference(uri, samples, tail=latency + 512)
                again = reference(uri, samples, tail=outputs.shape[1] - samples.shape[1])
            except Exception as error:  # noqa: BLE001 - a plugin the reference cannot run
                totals["reference fails"] += 1
                print(f"reference fails: {uri}: {error}"[:200])
                continue
            try:
                if not load_lv2(host, 0, uri):
                    totals["refused by the host"] += 1
                    print(f"refused: {uri}")
                    continue
                host.send(encode_process_audio(0, samples))
                result = host.receive_until(lambda m: m.type == PROCESS_AUDIO_RESULT, timeout=60)[-1]
            except Exception:  # noqa: BLE001 - the host went away or hung
                totals["crash the host"] += 1
                print(f"crashes the host: {uri}")
                host.stop()
                host = None
                continue
            if outputs.shape[0] == 0:
                totals["no audio outputs"] += 1
            elif not np.array_equal(outputs, again[1], equal_nan=True):
                # Random numbers or memory the plugin never initialises: no two runs agree.
                totals["reference differs from itself"] += 1
                print(f"reference differs from itself: {uri}")
            elif result.failed:
                totals["block fails"] += 1
                print(f"block fails: {uri}: {result.error}")
            elif host_matches_reference(result.buffer, latency, outputs):
                totals["match"] += 1
            elif draws_random_numbers(library):
                totals["differ, C library random numbers"] += 1
                print(f"differs, draws the C library's random numbers: {uri}")
            else:
                totals["differ"] += 1
                got = result.buffer
                got = got[:outputs.shape[0]]
                ref = outputs[:got.shape[0], latency:latency + got.shape[1]]
                detail = f" max |diff| {np.nanmax(np.abs(got - ref)):.3g}" if ref.shape == got.shape else ""
                print(f"differs: {uri} (latency {latency}, outputs {outputs.shape[0]}){detail}")
        if host is not None:
            host.stop()
    print(f"{len(plugins)} plugins: " + ", ".join(f"{k} {v}" for k, v in sorted(totals.items())))


if __name__ == "__main__":
    main()
