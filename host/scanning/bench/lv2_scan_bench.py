#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whole-folder LV2 scan benchmark (not a test).

Scans one LV2 folder (default /usr/lib/lv2) with a fresh Brisant4 driven over nng as the engine
drives it (worker start included), and lists the same folder with lilv's own `lv2ls -n` (which
reads every plugin's name, so every plugin's data, as the scan does); prints seconds and plugins
a second for each, the median of the rounds, and their ratio.

    BRISANT_BUILD_DIR=$PWD/build /usr/bin/python3 host/scanning/bench/lv2_scan_bench.py [--rounds 5] [FOLDER]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import BIN  # noqa: E402
from nng_harness import EVENT_REPORT, SCAN_RESULT, HostHarness, encode_scan  # noqa: E402


def host_scan(folder, work):
    with HostHarness(BIN, work) as host:
        assert host.receive().type == EVENT_REPORT
        started = time.perf_counter()
        host.send(encode_scan(0, 0, [str(folder)]))
        result = host.receive_until(lambda m: m.type == SCAN_RESULT, 600)[-1]
        return time.perf_counter() - started, sum('format="LV2"' in p for p in result.plugins)


def lv2ls(folder):
    started = time.perf_counter()
    listed = subprocess.run(["lv2ls", "-n"], env={**os.environ, "LV2_PATH": str(folder)}, check=True,
                            capture_output=True, text=True).stdout
    return time.perf_counter() - started, len(listed.split("\n")) - 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("folder", nargs="?", default="/usr/lib/lv2")
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="lv2-scan-bench-"))
    # The system's folders stay out of the host's own search: it sees the folder scanned alone.
    os.environ.update(HOME=str(work), LV2_PATH=str(work / "none"))
    hosts = [host_scan(args.folder, work / f"host{i}") for i in range(args.rounds)]
    listings = [lv2ls(args.folder) for _ in range(args.rounds)]

    for label, runs in (("Brisant4 scan", hosts), ("lv2ls -n", listings)):
        seconds = statistics.median(s for s, _ in runs)
        plugins = runs[0][1]
        print(f"{label:14} {plugins} plugins in {seconds:.3f} s median of {len(runs)} "
              f"({min(s for s, _ in runs):.3f}-{max(s for s, _ in runs):.3f} s), {plugins / seconds:.0f} plugins a second")
    print(f"ratio scan/lv2ls: {statistics.median(s for s, _ in hosts) / statistics.median(s for s, _ in listings):.2f}x")


if __name__ == "__main__":
    main()
