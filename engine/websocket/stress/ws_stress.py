#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Black-box stress run of the engine's WebSocket (not a test; scripts/stress-engine runs it).

Starts a JACK dummy server at 44100 Hz, the engine and a test client feeding a sine into the
engine's input, connects one WebSocket client and, for --seconds (600 by default):
  - sends a random mix of valid, malformed and mutated client messages (playback control with odd
    values, uploads at odd rates and sizes, live playback chunks, plugin requests, unknown types,
    bad header sizes, random bytes), never the exit request;
  - asks for the audio status every second and expects its reply within 5 s;
  - reads the capture stream and measures its gaps, pausing now and then so that the engine's
    sends run into backpressure;
  - opens abusive raw TCP connections beside it (garbage, cut or oversized upgrade requests, a
    second client, silent sockets) and writes junk to the engine's standard input.
Every 10 s it prints the engine's RSS, threads, open files and log size; it exits non-zero when
the engine died, a status reply was late, or the capture stream stalled for more than 2 s while
the client was reading.

    BRISANT_BUILD_DIR=build /usr/bin/python3 engine/websocket/stress/ws_stress.py [--seconds 600]
"""
import argparse
import os
import pathlib
import random
import re
import socket
import struct
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from jack_server import JackServer, JackTestClient  # noqa: E402
from ws_engine import Engine, RawClient, frame  # noqa: E402

STATUS_DEADLINE = 5.0
CAPTURE_STALL = 2.0
ODD_FLOATS = [0.0, -0.0, 0.5, 1.0, -1.0, 1e-30, 1e30, 3.4e38, float("inf"), float("-inf"), float("nan"),
              22050.5, 172.5, 4410.0, 44100.0, 48000.0, 96000.0, 1e9, -44100.0]
ODD_INTS = [0, 1, 2, 3, -1, 255, 256, 65535, 0x7FFFFFFF, -0x80000000, 0xFFFFFFFF, 0x40000000]


def u32(*values):
    return struct.pack(f"<{len(values)}I", *[v & 0xFFFFFFFF for v in values])


def f32(*values):
    return struct.pack(f"<{len(values)}f", *values)


class LockedClient(RawClient):
    """The engine's pings are answered from the reader thread while the sender thread sends."""

    def __init__(self, port):
        super().__init__(port, timeout=30.0)
        self.send_lock = threading.Lock()

    def send_frame(self, opcode, payload, fin=True):
        with self.send_lock:
            super().send_frame(opcode, payload, fin)


class Messages:
    """Random client messages; none of them asks the engine to exit."""

    def __init__(self, rng):
        self.rng = rng

    def samples(self, count):
        return os.urandom(4 * count) if self.rng.random() < 0.2 else f32(*[self.rng.uniform(-1, 1)] * count)

    def playback_control(self):
        command = self.rng.choice([0, 0, 1, 1, 2, 4, 9])
        return frame(8, u32(command) + f32(self.rng.choice(ODD_FLOATS) if self.rng.random() < 0.3
                                           else self.rng.uniform(-1, 30),
                                           self.rng.choice(ODD_FLOATS) if self.rng.random() < 0.3
                                           else self.rng.uniform(0, 30)))

    def upload(self):
        frames = self.rng.choice([0, 1, 64, 4410, 44100, 200000]) if self.rng.random() < 0.98 else 1_000_000
        channels = self.rng.choice([1, 1, 2])
        rate = self.rng.choice([44100.0, 48000.0, 22050.0, 44100.0, 48000.0] + ODD_FLOATS)
        body = u32(3, 0, 0, frames, channels) + f32(rate) + u32(self.rng.choice([0, 1]))
        sample_count = frames * channels
        if self.rng.random() < 0.1:
            sample_count = self.rng.randrange(0, sample_count + 1)  # shorter than it says
        return frame(8, body + bytes(4 * sample_count))

    def live_chunk(self):
        frames = self.rng.choice([64, 256, 512, 1024, 2048])
        channels = self.rng.choice([1, 2])
        rate = self.rng.choice([44100.0, 48000.0, 44100.0] + ODD_FLOATS)
        return frame(0, struct.pack("<iifi", frames, channels, rate, self.rng.choice([0, 1]))
                     + self.samples(frames * channels))

    def plugin_request(self):
        frames = self.rng.choice([0, 64, 512, 4096])
        channels = self.rng.choice([1, 2])
        return frame(1, u32(self.rng.choice([0, 1, 2, -1]), frames, channels, 0, 1)
                     + self.samples(frames * channels))

    def malformed(self):
        kind = self.rng.randrange(6)
        if kind == 0:
            return os.urandom(self.rng.randrange(0, 200))
        if kind == 1:
            return frame(self.rng.choice([2, 4, 6, 7, 9, 1000, 0xFFFFFFFF]), os.urandom(self.rng.randrange(0, 64)))
        if kind == 2:
            data = bytearray(frame(8, u32(self.rng.randrange(0, 3)) + f32(1.0, 2.0)))
            data[4:8] = u32(self.rng.choice(ODD_INTS + [0, 4, 16, 20, 28, 33]))
            return bytes(data)
        if kind == 3:
            return frame(0, u32(self.rng.choice(ODD_INTS), self.rng.choice(ODD_INTS)) + f32(self.rng.choice(ODD_FLOATS))
                         + u32(1) + os.urandom(self.rng.randrange(0, 64)))
        if kind == 4:
            return b"<HB>" + os.urandom(self.rng.randrange(0, 3))
        return frame(8, u32(3) + os.urandom(self.rng.randrange(0, 40)))

    def mutated(self, message):
        data = bytearray(message)
        for _ in range(self.rng.randrange(1, 8)):
            if data:
                data[self.rng.randrange(len(data))] = self.rng.randrange(256)
        if self.rng.random() < 0.3:
            data = data[:self.rng.randrange(len(data) + 1)]
        return bytes(data)

    @staticmethod
    def asks_to_exit(data):
        if len(data) < 12 or data[:4] != b"KIVO" or struct.unpack_from("<I", data, 8)[0] != 3:
            return False
        header_size = struct.unpack_from("<I", data, 4)[0]
        return header_size + 4 > len(data) or struct.unpack_from("<I", data, header_size)[0] == 0 \
            if header_size <= len(data) else False

    def next(self):
        roll = self.rng.random()
        if roll < 0.25:
            message = self.playback_control()
        elif roll < 0.30:
            message = self.upload()
        elif roll < 0.50:
            message = self.live_chunk()
        elif roll < 0.55:
            message = self.plugin_request()
        elif roll < 0.57:
            message = frame(3, u32(self.rng.choice([1, 2, 7])))
        elif roll < 0.60:
            message = b"<HB>"
        elif roll < 0.80:
            message = self.malformed()
        else:
            message = self.mutated(self.rng.choice([self.playback_control, self.live_chunk, self.malformed])())
        # A mutation may turn anything into an exit request (type 3 with code 0): those stay home.
        return None if self.asks_to_exit(message) else message


class Stream:
    """Reader of the client connection: capture messages, status replies, read pauses."""

    def __init__(self, client):
        self.client = client
        self.lock = threading.Lock()
        self.capture_messages = 0
        self.status_replies = 0
        self.last_capture = time.monotonic()
        self.max_gap = 0.0
        self.paused_until = 0.0
        self.closed = None
        threading.Thread(target=self.run, daemon=True).start()

    def pause(self, seconds):
        with self.lock:
            self.paused_until = time.monotonic() + seconds
            self.last_capture = self.paused_until  # a stall is counted from the end of the pause

    def run(self):
        try:
            while True:
                with self.lock:
                    pause = self.paused_until - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                    with self.lock:
                        self.last_capture = time.monotonic()  # the stall was ours
                opcode, payload, _ = self.client.read_message()
                if opcode == 8:
                    self.closed = f"close frame {payload[:2].hex()} {payload[2:]!r}"
                    return
                if len(payload) < 12 or payload[:4] != b"KIVO":
                    continue
                kind = struct.unpack_from("<I", payload, 8)[0]
                now = time.monotonic()
                with self.lock:
                    if kind == 0:
                        self.capture_messages += 1
                        self.max_gap = max(self.max_gap, now - self.last_capture)
                        self.last_capture = now
                    elif kind == 6:
                        self.status_replies += 1
        except (OSError, ConnectionError) as error:
            self.closed = f"connection lost: {error}"

    def snapshot(self):
        with self.lock:
            return self.capture_messages, self.status_replies, self.max_gap, \
                time.monotonic() - self.last_capture if time.monotonic() >= self.paused_until else 0.0


def abuse_connections(port, stop, rng, counts):
    """Short-lived hostile connections beside the real client."""
    upgrade = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    while not stop.is_set():
        kind = rng.randrange(5)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                if kind == 0:
                    sock.sendall(os.urandom(rng.randrange(1, 4096)))
                elif kind == 1:
                    sock.sendall(upgrade[:rng.randrange(len(upgrade))])
                elif kind == 2:
                    sock.sendall(b"GET / HTTP/1.1\r\nX: " + b"a" * 20000)
                elif kind == 3:
                    sock.sendall(upgrade + os.urandom(rng.randrange(0, 512)))
                else:
                    stop.wait(rng.uniform(0.5, 2.0))
                sock.settimeout(1.0)
                try:
                    sock.recv(4096)
                except OSError:
                    pass
            counts[kind] += 1
        except OSError:
            counts["refused"] = counts.get("refused", 0) + 1
        stop.wait(rng.uniform(0.05, 0.3))


def abuse_stdin(engine, stop, rng):
    """Lines of junk on standard input, none of them a command."""
    while not stop.is_set():
        if rng.random() < 0.5:
            junk = bytes(rng.randrange(32, 127) for _ in range(rng.randrange(1, 200))) + b"\n"
        else:
            junk = os.urandom(rng.randrange(1, 512))
        if b"Event" not in junk:
            engine.process.stdin.write(junk)
            engine.process.stdin.flush()
        stop.wait(rng.uniform(0.2, 1.0))


def utf8(data):
    """A text frame must carry UTF-8 (the server closes with 1007 otherwise)."""
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def process_figures(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return (int(fields["VmRSS"].split()[0]), int(fields["Threads"]), len(os.listdir(f"/proc/{pid}/fd")))


def log_bytes(runtime):
    return sum(p.stat().st_size for p in (runtime / "log").glob("tarnel_brisant*"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    rng = random.Random(args.seed)
    print(f"seed {args.seed}", flush=True)

    failures = []
    with tempfile.TemporaryDirectory() as scratch, JackServer(rate=44100) as server:
        home = pathlib.Path(scratch) / "home"
        (home / ".config").mkdir(parents=True)
        env = {**server.env, "HOME": str(home), "SHOULD_SUICIDE": "no"}
        with Engine(scratch, env) as engine, \
                JackTestClient(server, scratch, feeds={"in_0": "sine:997:0.5"},
                               seconds=int(args.seconds) + 120) as feeder:
            feeder.wait_connected()
            pid = engine.process.pid
            client = LockedClient(engine.port)
            assert client.upgrade().startswith("HTTP/1.1 101 ")
            stream = Stream(client)
            stop = threading.Event()
            abuse_counts = {k: 0 for k in range(5)}
            threading.Thread(target=abuse_connections, args=(engine.port, stop, random.Random(rng.random()), abuse_counts),
                             daemon=True).start()
            threading.Thread(target=abuse_stdin, args=(engine, stop, random.Random(rng.random())), daemon=True).start()

            messages = Messages(rng)
            sent = sent_bytes = queries = late = 0
            start = time.monotonic()
            next_query = start + 1.0
            next_report = start + 10.0
            next_pause = start + rng.uniform(30, 60)
            pending_query = None
            rss_first = process_figures(pid)[0]
            rss_peak = rss_first
            try:
                while time.monotonic() - start < args.seconds:
                    now = time.monotonic()
                    if engine.process.poll() is not None:
                        failures.append(f"the engine ended with {engine.process.returncode}")
                        break
                    if stream.closed:
                        failures.append(stream.closed)
                        break
                    replies = stream.snapshot()[1]
                    if pending_query is not None:
                        if replies > pending_query[1]:
                            pending_query = None
                        elif now - pending_query[0] > STATUS_DEADLINE:
                            late += 1
                            pending_query = None
                    if now >= next_query and pending_query is None:
                        client.send_frame(2, frame(5))
                        queries += 1
                        pending_query = (now, replies)
                        next_query = now + 1.0
                    if now >= next_pause:
                        stream.pause(rng.uniform(2, 5))
                        next_pause = now + rng.uniform(30, 60)
                    message = messages.next()
                    if message is not None:
                        client.send_frame(1 if rng.random() < 0.1 and utf8(message) else 2, message)
                        sent += 1
                        sent_bytes += len(message)
                    stall = stream.snapshot()[3]
                    if stall > CAPTURE_STALL:
                        failures.append(f"no capture message for {stall:.1f} s at {now - start:.0f} s")
                    if now >= next_report:
                        rss, threads, fds = process_figures(pid)
                        rss_peak = max(rss_peak, rss)
                        captures, replies, gap, _ = stream.snapshot()
                        print(f"{now - start:6.0f} s  sent {sent} ({sent_bytes / 2**20:.0f} MiB)  captures {captures}"
                              f"  max gap {gap:.2f} s  status {replies}/{queries} late {late}  RSS {rss / 1024:.1f} MiB"
                              f"  threads {threads}  fds {fds}  log {log_bytes(engine.runtime) / 1024:.0f} KiB",
                              flush=True)
                        next_report = now + 10.0
                    time.sleep(0.0005)
            finally:
                stop.set()
            alive = engine.process.poll() is None
            rss, threads, fds = process_figures(pid) if alive else (0, 0, 0)
            rss_peak = max(rss_peak, rss)
            captures, replies, gap, _ = stream.snapshot()
            client.close()
            exit_code = engine.exit() if alive else engine.process.returncode
            log = engine.log()

    if late:
        failures.append(f"{late} status replies later than {STATUS_DEADLINE} s")
    print(f"seconds                 {args.seconds:.0f}")
    print(f"messages sent           {sent} ({sent_bytes / 2**20:.0f} MiB)")
    print(f"abusive connections     {sum(v for k, v in abuse_counts.items() if k != 'refused')}"
          f" (refused {abuse_counts.get('refused', 0)})")
    print(f"capture messages        {captures}, longest gap while reading {gap:.2f} s")
    print(f"status queries answered {replies}/{queries}, late {late}")
    print(f"engine RSS              first {rss_first / 1024:.1f} MiB, last {rss / 1024:.1f} MiB,"
          f" peak {rss_peak / 1024:.1f} MiB; threads {threads}, fds {fds}")
    print(f"log                     {len(log.splitlines())} lines in the current file; most frequent kinds:")
    kinds = {}
    for line in log.splitlines():
        kind = re.sub(r"-?[0-9][0-9.e+-]*|nan|inf", "#", line[line.find("] ") + 2:])[:90]
        kinds[kind] = kinds.get(kind, 0) + 1
    for kind, count in sorted(kinds.items(), key=lambda item: -item[1])[:8]:
        print(f"  {count:7d}  {kind}")
    print(f"orderly exit            code {exit_code}")
    if exit_code != 0:
        failures.append(f"exit code {exit_code}")
    for failure in dict.fromkeys(failures):
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
