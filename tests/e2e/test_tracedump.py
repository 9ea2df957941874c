# SPDX-License-Identifier: GPL-3.0-or-later
"""tracedump against trace rings that a test writer fills through the file's own layout: argument
handling, readable and CSV lines, and only records written after the tool started."""
import mmap
import queue
import struct
import subprocess
import threading
import time

import pytest

from conftest import BIN, ring_folder

RECORDS = 2048
PACALLBACK = ("PaCallback", "com.quorvel.tarnel-debug-pacallback", "<dddqqQQQQQB7x")
WSSRC = ("WsSrc", "com.quorvel.tarnel-debug-wssrc", "<qqQi4x")
WSSINK = ("WsSink", "com.quorvel.tarnel-debug-wssink", "<qqQQ")
PROBE_START = -424242  # timeRealStart of the records that only tell the tool is following


class RingWriter:
    """Writes records and the u64 write index into a ring file the way the engine lays it out."""

    def __init__(self, path, record_format, start_index=0):
        self.format = record_format
        self.size = struct.calcsize(record_format)
        self.index_offset = self.size * RECORDS
        path.write_bytes(bytes(self.index_offset + 8))
        self.file = open(path, "r+b")
        self.map = mmap.mmap(self.file.fileno(), 0)
        self.index = start_index
        self._publish()

    def _publish(self):
        struct.pack_into("<Q", self.map, self.index_offset, self.index)

    def write(self, *fields):
        struct.pack_into(self.format, self.map, self.index * self.size, *fields)
        self.index = (self.index + 1) & 0x7FF
        self._publish()

    def close(self):
        self.map.close()
        self.file.close()


class Tracedump:
    def __init__(self, *args):
        self.proc = subprocess.Popen([str(BIN / "tracedump"), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_line(self, timeout=30):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("tracedump printed nothing") from None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def tracedumps():
    started = []

    def start(*args):
        tool = Tracedump(*args)
        started.append(tool)
        return tool

    yield start
    for tool in started:
        tool.stop()


def run(*args):
    return subprocess.run([str(BIN / "tracedump"), *args], capture_output=True, text=True, timeout=60)


def probe_fields(record_format):
    count = len(struct.unpack(record_format, bytes(struct.calcsize(record_format))))
    return (0.0, 0.0, 0.0, PROBE_START) + (0,) * (count - 4) if record_format == PACALLBACK[2] else (PROBE_START,) + (0,) * (count - 1)


def wait_until_following(tool, writer):
    """Writes probe records until the tool prints one: from then on every record is printed."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        writer.write(*probe_fields(writer.format))
        try:
            tool.lines.get(timeout=0.2)
            return
        except queue.Empty:
            assert tool.proc.poll() is None, tool.proc.stderr.read()
    raise AssertionError("tracedump never printed a probe record")


def following_lines(tool, count):
    lines = []
    while len(lines) < count:
        line = tool.next_line()
        if str(PROBE_START) not in line:
            lines.append(line)
    return lines


@pytest.mark.parametrize(
    "args, error",
    [
        ([], "Usage:\n\t[program-name] PaCallback|WsSrc [toCsv] [> file.csv]\n"),
        (["wssrc"], 'Logger wssrc not found. Please use "PaCallback" or "WsSrc" or "WsSink"\n'),
        (["Nope", "toCsv"], 'Logger Nope not found. Please use "PaCallback" or "WsSrc" or "WsSink"\n'),
    ],
)
def test_argument_errors(home, args, error):
    result = run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", error)


def test_missing_ring_is_created_empty_and_the_tool_ends_quietly(home):
    result = run("WsSink")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert (ring_folder(home) / WSSINK[1]).stat().st_size == 0


def test_short_ring_file_is_reported_and_never_read(home):
    path = ring_folder(home) / PACALLBACK[1]
    path.write_bytes(bytes(4096))
    result = run("PaCallback")
    assert (result.returncode, result.stdout) == (0, "")
    assert str(path) in result.stderr and "4096" in result.stderr and "180232" in result.stderr
    assert path.read_bytes() == bytes(4096)


CASES = [
    (
        PACALLBACK,
        [],
        [(1.23456, -0.5, 2.0, 1700000000123, 1700000000125, 512, 480, 441, 441, 0, 1),
         (0.0, 0.0, 0.0, -5, 2**63 - 1, 2**64 - 1, 0, 0, 0, 512, 0)],
        ["[Debug PaCallback] paTimeAdc=1.235, paTimeCur=-0.500, paTimeDac=2.000, timeRealStart=1700000000123, "
         "timeRealEnd=1700000000125, numFrames=512, IIRbc=480, IORbc=441, IIWs=441, OORbc=0, isPrefilling=true",
         "[Debug PaCallback] paTimeAdc=0.000, paTimeCur=0.000, paTimeDac=0.000, timeRealStart=-5, "
         f"timeRealEnd={2**63 - 1}, numFrames={2**64 - 1}, IIRbc=0, IORbc=0, IIWs=0, OORbc=512, isPrefilling=false"],
    ),
    (
        PACALLBACK,
        ["toCsv"],
        [(1.23456, -0.5, 2.0, 10, 11, 512, 480, 441, 441, 0, 1)],
        ["1.2346, -0.5000, 2.0000, 10, 11, 512, 480, 441, 441, 0, true"],
    ),
    (
        PACALLBACK,
        ["csv"],
        [(1.0, 2.0, 3.0, 10, 11, 1, 2, 3, 4, 5, 0)],
        ["[Debug PaCallback] paTimeAdc=1.000, paTimeCur=2.000, paTimeDac=3.000, timeRealStart=10, timeRealEnd=11, "
         "numFrames=1, IIRbc=2, IORbc=3, IIWs=4, OORbc=5, isPrefilling=false"],
    ),
    (
        WSSRC,
        ["toCsv", "ignored"],
        [(100, 101, 882, 1), (102, 103, 0, 2), (104, 105, 882, 0), (106, 107, 1, 7)],
        ["100, 101, 882, Succeed", "102, 103, 0, Dropped", "104, 105, 882, Backpressure", "106, 107, 1, Backpressure"],
    ),
    (
        WSSRC,
        [],
        [(100, 101, 882, 0)],
        ["[Debug PaCallback] timeRealStart=100, timeRealEnd=101, numFrames=882, sendingStatus=Backpressure"],
    ),
    (
        WSSINK,
        [],
        [(7, 9, 2**64 - 3, 1024)],
        [f"[Debug PaCallback] timeRealStart=7, timeRealEnd=9, numFramesRecv={2**64 - 3}, numFramesPut=1024"],
    ),
    (
        WSSINK,
        ["toCsv"],
        [(7, 9, 4096, 1024)],
        ["7, 9, 4096, 1024"],
    ),
]


@pytest.mark.parametrize("ring, extra_args, records, expected", CASES,
                         ids=["pacallback", "pacallback-csv", "pacallback-csv-word", "wssrc-csv", "wssrc", "wssink", "wssink-csv"])
def test_prints_each_new_record(home, tracedumps, ring, extra_args, records, expected):
    name, file_name, record_format = ring
    # The probes and records cross the end of the ring.
    writer = RingWriter(ring_folder(home) / file_name, record_format, start_index=2046)
    try:
        tool = tracedumps(name, *extra_args)
        wait_until_following(tool, writer)
        for record in records:
            writer.write(*record)
        assert following_lines(tool, len(expected)) == expected
    finally:
        writer.close()


def test_old_records_are_never_printed(home, tracedumps):
    writer = RingWriter(ring_folder(home) / WSSRC[1], WSSRC[2])
    try:
        for i in range(10):
            writer.write(555, 556, i, 1)
        tool = tracedumps("WsSrc", "toCsv")
        wait_until_following(tool, writer)
        writer.write(1, 2, 3, 1)
        assert following_lines(tool, 1) == ["1, 2, 3, Succeed"]
    finally:
        writer.close()
