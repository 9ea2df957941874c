# SPDX-License-Identifier: GPL-3.0-or-later
"""A front-end that streams live playback audio to the engine, and a follower of the engine's
"pacallback" trace ring, for the live playback tests and benchmark.

    sent = stream(port, samples, chunk=882)          # samples: float32 array (frames, channels)
    with TraceFollower(home) as trace:               # collects every callback record meanwhile
        ...
    trace.records                                    # list of PaCallback namedtuples, oldest first
"""
import asyncio
import collections
import struct
import threading
import time

import websockets

import conftest  # first: it puts tools/ on the path for scripts that import this file
from brisant_client import protocol  # noqa: E402

RATE = 44100
TICK = 882

PaCallback = collections.namedtuple(
    "PaCallback", "paTimeAdc paTimeCur paTimeDac timeRealStart timeRealEnd numFrames IIRbc IORbc IIWs "
                  "OORbc isPrefilling isConverting OOLive liveFill")
WsSink = collections.namedtuple("WsSink", "timeRealStart timeRealEnd numFramesRecv numFramesPut")
RINGS = {"pacallback": (struct.Struct("<dddqqQQQQQBBHI"), PaCallback),
         "wssink": (struct.Struct("<qqQQ"), WsSink)}
RING = 2048


def stream(port, samples, chunk=TICK, clock=1.0, pause=None, first=(), timer=time.monotonic, lead=0):
    """Sends samples (frames x channels) as chunks of `chunk` frames, chunk k at k x chunk /
    (44100 x clock) seconds after the start by this client's own clock, `timer` (seconds), with
    `lead` frames sent ahead in one message at the start (a bigger prefill, so more margin);
    pause=(at, seconds) holds back every chunk due from `at` on by that long. `first` messages go
    out before the stream. Everything the engine sends is read and dropped; pings are answered.
    Returns how late (seconds) each chunk left against this client's own schedule."""
    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None, compression=None) as ws:
            async def drain():
                try:
                    async for _ in ws:
                        pass
                except websockets.ConnectionClosed:
                    pass
            reader = asyncio.create_task(drain())
            for message in first:
                await ws.send(message)
            sent = []
            start = timer()
            if lead:
                await ws.send(protocol.live_playback(samples[:lead]))
            for k, at in enumerate(range(lead, len(samples), chunk)):
                due = k * chunk / (RATE * clock)
                if pause and due >= pause[0]:
                    due += pause[1]
                while (delay := start + due - timer()) > 0:
                    # A device clock moves a period at a time: look again soon.
                    await asyncio.sleep(delay if timer is time.monotonic else min(delay, 0.002))
                await ws.send(protocol.live_playback(samples[at:at + chunk]))
                sent.append(timer() - start - due)
            reader.cancel()
            return sent
    return asyncio.run(run())


class DeviceClock:
    """The sound card's clock as the engine sees it: the frames its audio callbacks were asked
    for, counted from the "pacallback" ring (call it at least every 20 s so the ring's index
    does not wrap unseen), in seconds at `rate`. It moves a period at a time."""

    def __init__(self, home, rate=RATE):
        self.path = conftest.ring_folder(home) / "com.quorvel.tarnel-debug-pacallback"
        self.size = RINGS["pacallback"][0].size
        self.rate = rate
        self.frames = 0
        self.seen = None

    def __call__(self):
        with open(self.path, "rb") as ring:
            ring.seek(self.size * RING)
            index = struct.unpack("<Q", ring.read(8))[0]
            ring.seek(((index - 1) % RING) * self.size + 40)
            period = struct.unpack("<Q", ring.read(8))[0]  # numFrames of the latest callback
        if self.seen is not None:
            self.frames += ((index - self.seen) % RING) * period
        self.seen = index
        return self.frames / self.rate


class TraceFollower:
    """Follows a trace ring ("pacallback" or "wssink") of an engine whose HOME is `home`, polling
    it often enough that none of its 2048 records is overwritten unseen (512-frame callbacks fill
    it in 24 s, 20 ms chunks in 41 s)."""

    def __init__(self, home, ring="pacallback", interval=2.0):
        self.path = conftest.ring_folder(home) / f"com.quorvel.tarnel-debug-{ring}"
        self.format, self.record = RINGS[ring]
        self.interval = interval
        self.records = []
        self._seen = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)

    def poll(self):
        with self._lock:
            self._poll()

    def _poll(self):
        if not self.path.exists():
            return
        # The index first: the records before it are complete once it is published.
        with open(self.path, "rb") as ring:
            ring.seek(self.format.size * RING)
            next_slot = struct.unpack("<Q", ring.read(8))[0]
            ring.seek(0)
            data = ring.read(self.format.size * RING)
        if self._seen is not None:
            for i in range((next_slot - self._seen) % RING):
                slot = (self._seen + i) % RING
                self.records.append(self.record(*self.format.unpack_from(data, slot * self.format.size)))
        self._seen = next_slot

    def _follow(self):
        while not self._stop.wait(self.interval):
            self.poll()

    def wait_live_drained(self, timeout=5.0):
        """Until a callback played no live audio from an empty buffer: what the client sent has
        played out. The dummy server's clock lags the wall clock on a loaded machine, so a fixed
        wait may end before that. (A tail shorter than the prefill after the stream ran dry never
        plays: the time-out ends the wait then.)"""
        time.sleep(0.3)  # the last chunks sent are received
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.poll()
            if self.records and self.records[-1].OOLive == 0 and self.records[-1].liveFill == 0:
                return
            time.sleep(0.1)

    def __enter__(self):
        self.poll()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.poll()


def window_means(records, frames_per_window):
    """Mean live fill of consecutive windows of callbacks that played live audio throughout."""
    means, total, count = [], 0, 0
    for record in records:
        if record.OOLive != record.numFrames:
            continue
        total += record.liveFill * record.numFrames
        count += record.numFrames
        if count >= frames_per_window:
            means.append(total / count)
            total, count = 0, 0
    return means
