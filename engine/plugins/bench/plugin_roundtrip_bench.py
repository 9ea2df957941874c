#!/usr/bin/python3
"""Plugin block round-trip benchmark (not a test).

Sends a stereo 4096-sample block (--blocks times, 500 by default, one at a time) from a
WebSocket client through the engine to Brisant4 with the BrisantGain plugin in slot 0 and back,
and in the same run the same block straight to a Brisant4 of its own through an nng harness
(the host's own round trip). Prints the medians of both, the engine's share (full path minus
host path) as a multiple of the host's round trip (target <= 0.5x, i.e. full path <= 1.5x), and
both as fractions of the block's real-time duration (4096 / 44100 s). The two paths alternate in
rounds of 50 blocks so that load changes on the machine hit both alike.

    BRISANT_BUILD_DIR=/work/main/build /usr/bin/python3 engine/plugins/bench/plugin_roundtrip_bench.py [--blocks 500]
"""
import argparse
import json
import pathlib
import statistics
import struct
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import numpy as np  # noqa: E402

from conftest import BIN, PLUGINS  # noqa: E402
from jack_server import JackServer  # noqa: E402
from nng_harness import (EVENT_REPORT, PROCESS_AUDIO_RESULT, HostHarness, describe_plugin,  # noqa: E402
                         encode_process_audio, encode_processor_operation)
from ws_engine import Engine, RawClient, frame, parse_header  # noqa: E402

FRAMES, CHANNELS, RATE = 4096, 2, 44100
ROUND = 50


def ws_round_trip(client, message):
    start = time.perf_counter()
    client.send_frame(2, message)
    while True:
        _, data, _ = client.read_message()
        if parse_header(data)["type"] == 2:
            return time.perf_counter() - start, data


def host_round_trip(host, message):
    start = time.perf_counter()
    host.socket.send(message)
    while True:
        reply = host.socket.recv(20)
        if reply[0] == PROCESS_AUDIO_RESULT:
            return time.perf_counter() - start, reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=500)
    args = parser.parse_args()

    samples = np.random.default_rng(1).uniform(-1, 1, (CHANNELS, FRAMES)).astype(np.float32)
    expected = (samples * np.float32(0.5)).T.astype("<f4").tobytes()
    xml = describe_plugin(BIN, PLUGINS / "BrisantGain.vst3")[0]
    ws_message = frame(1, struct.pack("<iiiii", 0, FRAMES, CHANNELS, 0, 1) + samples.T.astype("<f4").tobytes())
    host_message = encode_process_audio(0, samples)

    with tempfile.TemporaryDirectory() as directory, JackServer(rate=RATE) as jack:
        directory = pathlib.Path(directory)
        (directory / "home" / ".config").mkdir(parents=True)
        env = {"HOME": str(directory / "home"), "SHOULD_SUICIDE": "false", **jack.env}
        engine = Engine(directory / "engine", env)
        (engine.runtime / "config.json").write_text(json.dumps(
            {"version": 4, "PluginPanel": {"slots": {"0": {"tag": "PLUGIN", "rawXmlStr": xml}}}}))
        with engine, HostHarness(BIN, directory / "host", env={"HOME": str(directory / "home")}) as host:
            client = RawClient(engine.port, timeout=20)
            client.upgrade()
            # Wait until the restored plugin answers.
            while True:
                client.send_frame(2, frame(5))
                _, data, _ = client.read_message()
                if parse_header(data)["type"] == 5 and b'"0"' in data:
                    break
                time.sleep(0.05)
            assert host.receive().event == 30
            host.send(encode_processor_operation(1, 0, xml))
            host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)

            full, direct = [], []
            for _ in range(5):  # warm-up, both paths
                ws_round_trip(client, ws_message)
                host_round_trip(host, host_message)
            while len(full) < args.blocks:
                for _ in range(ROUND):
                    seconds, data = ws_round_trip(client, ws_message)
                    assert data[52:] == expected, "the engine's block is not input x gain"
                    full.append(seconds)
                for _ in range(ROUND):
                    direct.append(host_round_trip(host, host_message)[0])
            client.close()

    block_seconds = FRAMES / RATE
    full_median, host_median = statistics.median(full), statistics.median(direct)
    share = (full_median - host_median) / host_median
    print(f"stereo {FRAMES}-sample blocks, {len(full)} per path (medians)")
    print(f"  client -> engine -> Brisant4 -> engine -> client: {full_median * 1e6:8.0f} us "
          f"({full_median / block_seconds:.4f} of the block's {block_seconds * 1e3:.1f} ms)")
    print(f"  nng harness -> Brisant4 -> nng harness:            {host_median * 1e6:8.0f} us "
          f"({host_median / block_seconds:.4f} of the block)")
    print(f"  full path / host round trip: {full_median / host_median:.2f}x (target <= 1.5x)")
    print(f"  engine's share / host round trip: {share:.2f}x (target <= 0.5x)")


if __name__ == "__main__":
    main()
