#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Plugin block round-trip benchmark (not a test).

Sends a stereo 4096-sample block (--blocks times, 500 by default, one at a time) from a
WebSocket client through the engine to Brisant4 with the BrisantGain plugin in slot 0 and back,
and in the same run the same block straight to a Brisant4 of its own through an nng harness
(the host's own round trip), and the same bytes through the same harness to a bare nng pair0
echo process (brisant_host_bench --echo: the transport's floor, a ping-pong). Prints the medians,
the full path as a multiple of the host's round trip (target <= 1.3x), the host's round trip as
a multiple of the ping-pong (target <= 1.5x), and both round trips as fractions of the block's
real-time duration (4096 / 44100 s). The paths alternate in rounds of 50 blocks so that load
changes on the machine hit them alike.

A third path measures what the Python client and the loopback TCP connection cost by themselves:
the same client sends the same frame to a minimal WebSocket echo process (its own process, raw
sockets, no unmasking) that answers with a reply framed exactly as the engine's type-2 answer.
The engine's own part is then about full - host - client floor.

A fourth path is the ping-pong with the host's two answers: the echo process first sends an
event report of its own, then the block (brisant_host_bench --echo-reported), and the harness
receives both, as it does from Brisant4. The host's round trip over it is what Brisant4 adds to
the transport for the answers it must give.

    BRISANT_BUILD_DIR=/work/main/build /usr/bin/python3 engine/plugins/bench/plugin_roundtrip_bench.py [--blocks 500]
"""
import argparse
import json
import multiprocessing
import os
import pathlib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import numpy as np  # noqa: E402

from conftest import BIN, PLUGINS  # noqa: E402
from jack_server import JackServer  # noqa: E402
from nng_harness import (EVENT_REPORT, PROCESS_AUDIO_RESULT, HostHarness, PairSocket,  # noqa: E402
                         describe_plugin, encode_process_audio, encode_processor_operation)
from ws_engine import Engine, RawClient, frame, parse_header  # noqa: E402

FRAMES, CHANNELS, RATE = 4096, 2, 44100
ROUND = 50


def echo_server(listener, reply):
    """Answers every client frame with reply (the engine's two frames, unmasked)."""
    connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b""
    while b"\r\n\r\n" not in request:
        request += connection.recv(4096)
    connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    have = 0
    while True:
        while True:  # one complete frame in the buffer?
            if have >= 2:
                length, at = buffer[1] & 0x7F, 2
                if length == 126:
                    length, at = struct.unpack_from(">H", buffer, 2)[0], 4
                elif length == 127:
                    length, at = struct.unpack_from(">Q", buffer, 2)[0], 10
                end = at + 4 + length
                if have >= end:
                    break
            n = connection.recv_into(view[have:])
            if n == 0:
                return
            have += n
        buffer[:have - end] = buffer[end:have]
        have -= end
        connection.sendall(reply)


def engine_style_reply(payload):
    """The engine's type-2 answer: the 32-byte header as a binary frame, the rest as a continuation."""
    head, rest = payload[:32], payload[32:]
    return bytes([0x02, len(head)]) + head + bytes([0x80, 126]) + struct.pack(">H", len(rest)) + rest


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


def ping_pong(echo, message, answers=1):
    start = time.perf_counter()
    echo.send(message)
    for _ in range(answers):
        echo.recv(20)
    return time.perf_counter() - start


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
            # Wait until the restored plugin answers; every answer is read, so that the capture
            # stream arriving meanwhile never leaves the wait behind.
            while True:
                client.send_frame(2, frame(5))
                while parse_header(data := client.read_message()[1])["type"] != 5:
                    pass
                if b'"0"' in data:
                    break
                time.sleep(0.05)
            assert host.receive().event == 30
            host.send(encode_processor_operation(1, 0, xml))
            host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)

            reply = frame(2, struct.pack("<iiifi", 0, FRAMES, CHANNELS, RATE, 1) + expected)
            listener = socket.create_server(("127.0.0.1", 0))
            echo = multiprocessing.Process(target=echo_server, args=(listener, engine_style_reply(reply)), daemon=True)
            echo.start()
            echo_client = RawClient(listener.getsockname()[1], timeout=20)
            echo_client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            echo_client.upgrade()

            pair = PairSocket()
            pair.listen(f"ipc://{directory}/echo.ipc")
            pair_echo = subprocess.Popen([str(BIN / "brisant_host_bench"), "--echo", f"ipc://{directory}/echo.ipc"])
            reported = PairSocket()
            reported.listen(f"ipc://{directory}/echo-reported.ipc")
            reported_echo = subprocess.Popen([str(BIN / "brisant_host_bench"), "--echo-reported",
                                              f"ipc://{directory}/echo-reported.ipc"])

            full, direct, floor, bare, bare_reported = [], [], [], [], []
            for _ in range(5):  # warm-up, every path
                ws_round_trip(client, ws_message)
                host_round_trip(host, host_message)
                ws_round_trip(echo_client, ws_message)
                ping_pong(pair, host_message)
                ping_pong(reported, host_message, answers=2)
            while len(full) < args.blocks:
                for _ in range(ROUND):
                    seconds, data = ws_round_trip(client, ws_message)
                    assert data[52:] == expected, "the engine's block is not input x gain"
                    full.append(seconds)
                for _ in range(ROUND):
                    direct.append(host_round_trip(host, host_message)[0])
                for _ in range(ROUND):
                    floor.append(ws_round_trip(echo_client, ws_message)[0])
                for _ in range(ROUND):
                    bare.append(ping_pong(pair, host_message))
                for _ in range(ROUND):
                    bare_reported.append(ping_pong(reported, host_message, answers=2))
            client.close()
            echo_client.close()
            echo.terminate()
            pair.send(b"")  # an empty message ends the echo process
            pair_echo.wait(10)
            pair.close()
            reported.send(b"")
            reported_echo.wait(10)
            reported.close()

    block_seconds = FRAMES / RATE
    full_median, host_median = statistics.median(full), statistics.median(direct)
    floor_median, bare_median = statistics.median(floor), statistics.median(bare)
    reported_median = statistics.median(bare_reported)
    share = (full_median - host_median) / host_median
    own = full_median - host_median - floor_median
    print(f"stereo {FRAMES}-sample blocks, {len(full)} per path (medians), load average {os.getloadavg()[0]:.2f}")
    print(f"  client -> engine -> Brisant4 -> engine -> client: {full_median * 1e6:8.0f} us "
          f"({full_median / block_seconds:.4f} of the block's {block_seconds * 1e3:.1f} ms)")
    print(f"  nng harness -> Brisant4 -> nng harness:            {host_median * 1e6:8.0f} us "
          f"({host_median / block_seconds:.4f} of the block)")
    print(f"  nng harness -> pair0 echo -> nng harness:          {bare_median * 1e6:8.0f} us (ping-pong)")
    print(f"  nng harness -> pair0 echo, report first -> harness: {reported_median * 1e6:7.0f} us "
          "(ping-pong with the host's two answers)")
    print(f"  client -> echo process -> client (client floor):   {floor_median * 1e6:8.0f} us")
    print(f"  full path / host round trip: {full_median / host_median:.2f}x (target <= 1.3x)")
    print(f"  host round trip / ping-pong: {host_median / bare_median:.2f}x (target <= 1.5x)")
    print(f"  host round trip / ping-pong with two answers: {host_median / reported_median:.2f}x; "
          f"the host's own part {(host_median - reported_median) * 1e6:.0f} us")
    print(f"  engine's share / host round trip: {share:.2f}x")
    print(f"  engine's own part (full - host - client floor): {own * 1e6:.0f} us, "
          f"{own / host_median:.2f}x the host round trip")


if __name__ == "__main__":
    main()
