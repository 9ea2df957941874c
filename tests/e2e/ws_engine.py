# SPDX-License-Identifier: GPL-3.0-or-later
"""The engine as a WebSocket server under test: starts build/bin/brisant with its own runtime
directory, follows its standard output (port line, countdown lines) and its log, and talks to it
through frames built here.

    with Engine(tmp_path, env) as engine:      # env: extra environment (HOME, JACK, SHOULD_SUICIDE)
        port = engine.port
        ...
    engine.returncode
"""
import asyncio
import json
import os
import pathlib
import socket
import struct
import time

import pytest

from conftest import BIN, ring_folder  # first: it puts tools/ on the path for scripts that import this file
from brisant_client import EngineProcess  # noqa: E402

HEADER = struct.Struct("<4sIIIIIII")


def frame(msg_type, payload=b"", header_size=32, magic=b"KIVO"):
    """A client message: the 32-byte header (payloadSize as the engine writes it) and payload."""
    header = HEADER.pack(magic, header_size, msg_type, 1, 0, 0, 1, len(payload))
    return header + bytes(max(0, header_size - 32)) + payload


def parse_header(data):
    magic, header_size, msg_type, w12, stamp, w20, w24, payload_size = HEADER.unpack_from(data)
    return {"magic": magic, "headerSize": header_size, "type": msg_type, "words": (w12, w20, w24),
            "payloadSize": payload_size}


def parse_capture(data):
    """Splits a type-0 message into (header, frames, samples bytes, trailer tuple)."""
    header = parse_header(data)
    frames, channels, rate, one = struct.unpack_from("<IIfI", data, 32)
    samples = data[48:48 + 4 * frames]
    trailer = struct.unpack_from("<Ifff", data, 48 + 4 * frames)
    assert len(data) == 64 + 4 * frames, "header, format block, samples and trailer only"
    assert (channels, rate, one) == (1, 44100.0, 1)
    return header, frames, samples, trailer


# The audio status texts of a stream with one input and two output channels, running and lost.
NORMAL = "音频流正常，1声道输入，2声道输出"
LOST = "音频流中断，音频设备或音频服务无响应，正在尝试重新打开"


async def wait_status(connection, wanted, timeout):
    """The audio status once its text is wanted, asked for every 0.1 s for up to timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        audio = (await connection.query_status())[1]
        if audio["status"] == wanted:
            return audio
        if time.monotonic() > deadline:
            raise AssertionError(f"no status {wanted!r} within {timeout} s; last status {audio}")
        await asyncio.sleep(0.1)


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}")


class Engine(EngineProcess):
    """build/bin/brisant RUNTIME_DIR (DIRECTORY/runtime, created at once so that a test can put a
    config.json there), with its standard error in runtime/stderr.txt and the self-termination
    countdown left to the environment; stopped (exit request, then terminate, then kill) at the
    end."""

    def __init__(self, directory, env=None, start_timeout=30.0):
        env = dict(os.environ if env is None else env)
        if "HOME" in env:
            env.setdefault("XDG_RUNTIME_DIR", str(ring_folder(env["HOME"])))
        super().__init__(pathlib.Path(directory) / "runtime", binary=BIN / "brisant", env=env, countdown=True)
        self.runtime.mkdir(parents=True, exist_ok=True)
        self.start_timeout = start_timeout

    def start(self):
        self.stderr = open(self.runtime / "stderr.txt", "wb")
        return super().start(self.start_timeout)

    def log(self):
        path = self.runtime / "log" / "tarnel_brisant"
        return path.read_text("utf-8", "replace") if path.exists() else ""

    def log_count(self, text):
        return self.log().count(text)

    def wait_log(self, text, count=1, timeout=20.0):
        return wait_for(lambda: self.log_count(text) >= count, timeout, what=repr(text))

    def wait_exit(self, timeout=30.0):
        return self.wait(timeout)

    def exit(self, timeout=60.0):
        """Asks for an orderly exit on standard input and returns the exit code."""
        self.request_exit()
        return self.wait_exit(timeout)

    def stop(self):
        super().stop()
        if self.stderr is not None:
            self.stderr.close()


@pytest.fixture
def engine_on(tmp_path, home):
    """Starts brisant on a JACK server, each engine in a folder of its own with an optional
    config.json and, when given, a display; stops them all at the end."""
    engines = []

    def start(server, config=None, display=None):
        env = server.client_env({"HOME": str(home), "SHOULD_SUICIDE": "no"})
        if display is not None:
            env["DISPLAY"] = display
        engine = Engine(tmp_path / f"engine{len(engines)}", env)
        if config is not None:
            (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
        engines.append(engine)
        return engine.start()

    yield start
    for engine in engines:
        engine.stop()


class RawClient:
    """A WebSocket client on a plain socket, for what libraries hide: close code 503 on the wire,
    a client that stops reading, oversized or hand-made frames."""

    def __init__(self, port, receive_buffer=None, timeout=10.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""

    def upgrade(self):
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        return head.decode()

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise ConnectionError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_frame(self):
        """(fin, opcode, payload) of the next frame."""
        b0, b1 = self._read(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._read(length)

    def read_message(self):
        """(opcode, payload, frame count) of the next data message; pings are answered, a close
        frame is returned as opcode 8."""
        parts, opcode, count = [], None, 0
        while True:
            fin, op, payload = self.read_frame()
            if op == 8:
                return 8, payload, 1
            if op == 9:
                self.send_frame(10, payload)  # a live client answers the engine's pings
                continue
            if op == 10:
                continue
            count += 1
            if opcode is None:
                opcode = op
            parts.append(payload)
            if fin:
                return opcode, b"".join(parts), count

    def send_frame(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else _mask(payload, mask)
        self.sock.sendall(head + mask + data)

    def close(self):
        self.sock.close()


def _mask(payload, mask):
    # Four bytes at a time: tiling the key byte by byte costs about a millisecond per 32 KiB,
    # which the plugin round-trip benchmark would count as the engine's.
    import numpy
    whole = len(payload) - len(payload) % 4
    words = numpy.frombuffer(payload, dtype="<u4", count=whole // 4) ^ numpy.frombuffer(mask, dtype="<u4")[0]
    tail = bytes(b ^ mask[i % 4] for i, b in enumerate(payload[whole:]))
    return words.tobytes() + tail


TRACE_RECORDS = 2048


def trace_ring(path, record_size, fmt):
    """The records of a trace ring file, oldest first, with never-written slots left out. The u64
    after the last record is the slot written next (it wraps at 2048)."""
    data = pathlib.Path(path).read_bytes()
    next_slot = struct.unpack_from("<Q", data, record_size * TRACE_RECORDS)[0]
    records = []
    for i in range(TRACE_RECORDS):
        slot = (next_slot + i) % TRACE_RECORDS
        if any(data[slot * record_size:(slot + 1) * record_size]):
            records.append(struct.unpack_from(fmt, data, slot * record_size))
    return records


def wssrc_records(home):
    """(timeRealStart, timeRealEnd, numFrames, sendingStatus) of the capture ticks, oldest first."""
    return trace_ring(ring_folder(home) / "com.quorvel.tarnel-debug-wssrc", 32, "<qqQi")
