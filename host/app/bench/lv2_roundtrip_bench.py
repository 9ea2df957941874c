#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""LV2 against VST3 block round trip benchmark (not a test).

Starts one Brisant4 driven straight over nng (the tests' harness), loads x42's stereo balance
control (an LV2 gain) into slot 0 and the BrisantGain VST3 test plugin into slot 1, and sends a
stereo 4096-sample ProcessAudioBufferMessage to each in turn, one at a time, in rounds of 50;
prints the median and 90th percentile round trip of each and their ratio.

    BRISANT_BUILD_DIR=$PWD/build /usr/bin/python3 host/app/bench/lv2_roundtrip_bench.py [--blocks 500]
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import numpy as np  # noqa: E402

from conftest import BIN, PLUGINS  # noqa: E402
from nng_harness import (EVENT_REPORT, PROCESS_AUDIO_RESULT, SCAN_RESULT, HostHarness, describe_plugin,  # noqa: E402
                         encode_process_audio, encode_processor_operation, encode_scan)

BALANCE = pathlib.Path("/usr/lib/lv2/balance.lv2")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=500)
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="lv2-bench-"))
    (work / "lv2").mkdir()
    (work / "lv2" / BALANCE.name).symlink_to(BALANCE)
    os.environ.update(HOME=str(work), XDG_DATA_HOME=str(work / "data"), LV2_PATH=str(work / "none"))
    with HostHarness(BIN, work / "host") as host:
        assert host.receive().type == EVENT_REPORT
        host.send(encode_scan(0, 0, [str(work / "lv2")]))
        lv2 = host.receive_until(lambda m: m.type == SCAN_RESULT, 120)[-1].plugins[0]
        vst3 = describe_plugin(BIN, PLUGINS / "BrisantGain.vst3")[0]
        for slot, xml in ((0, lv2), (1, vst3)):
            host.send(encode_processor_operation(1, slot, xml))
            host.receive_until(lambda m, s=slot: m.type == EVENT_REPORT and m.event == 1 and m.slot == s)

        block = np.random.default_rng(1).uniform(-1, 1, (2, 4096)).astype(np.float32)
        times = {0: [], 1: []}
        for _ in range(max(1, args.blocks // 50)):
            for slot in (0, 1):
                for _ in range(50):
                    started = time.perf_counter()
                    host.send(encode_process_audio(slot, block))
                    reply = host.receive_until(lambda m: m.type == PROCESS_AUDIO_RESULT)[-1]
                    times[slot].append(time.perf_counter() - started)
                    assert reply.buffer.shape == block.shape

    for slot, name in ((0, "LV2 x42 balance"), (1, "VST3 BrisantGain")):
        values = sorted(times[slot])
        print(f"{name}: median {1e6 * statistics.median(values):.0f} us, "
              f"p90 {1e6 * values[int(0.9 * len(values))]:.0f} us over {len(values)} blocks")
    print(f"LV2 / VST3 median: {statistics.median(times[0]) / statistics.median(times[1]):.2f}x")


if __name__ == "__main__":
    main()
