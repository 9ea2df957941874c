# SPDX-License-Identifier: GPL-3.0-or-later
"""`stream`: live playback, a file sent as type-0 chunks at 44100 Hz, paced in real time.

Chunks of 20 ms leave on a fixed schedule that runs a little ahead of real time, so that the
engine's live buffer never runs dry while a loaded machine delays a send; the lead is small
against that buffer (80 device buffers, about a second). The engine gives no answer to a chunk:
what it accepted shows only in its "wssink" trace ring.
"""
import asyncio

from . import protocol
from .terminal_status import bar, clock, level_db, meter

CHUNK_FRAMES = protocol.CAPTURE_RATE // 50
LEAD_SECONDS = 0.1


class Streamer:
    def __init__(self, connection, samples, status, interrupt=None, chunk_frames=CHUNK_FRAMES):
        self.connection = connection
        self.samples = samples          # (frames, channels) float32 at 44100 Hz
        self.status = status
        self.interrupt = interrupt
        self.chunk_frames = chunk_frames
        self.sent_frames = 0

    async def _drain(self):
        # The capture stream keeps coming; reading it keeps the engine's send queue empty.
        while True:
            await self.connection.receive()

    async def run(self):
        """Streams the whole file; returns False when interrupted."""
        loop = asyncio.get_running_loop()
        drain = asyncio.ensure_future(self._drain())
        total = len(self.samples)
        started = loop.time()
        try:
            while self.sent_frames < total:
                if self.interrupt is not None and self.interrupt.is_set():
                    return False
                if drain.done():
                    drain.result()  # the connection ended: raises its error
                due = started + self.sent_frames / protocol.CAPTURE_RATE - LEAD_SECONDS
                if due > loop.time():
                    await asyncio.sleep(due - loop.time())
                    continue
                chunk = self.samples[self.sent_frames:self.sent_frames + self.chunk_frames]
                await self.connection.send(protocol.live_playback(chunk))
                self.sent_frames += len(chunk)
                self.status.update(f"streaming {clock(self.sent_frames / protocol.CAPTURE_RATE)} / "
                                   f"{clock(total / protocol.CAPTURE_RATE)} {bar(self.sent_frames, total)}  "
                                   f"out {meter(level_db(chunk), 12)}")
            # The last chunks are still ahead of the clock: let them play before leaving.
            await asyncio.sleep(max(0.0, started + total / protocol.CAPTURE_RATE - loop.time()))
            return True
        finally:
            drain.cancel()
            await asyncio.gather(drain, return_exceptions=True)
