# SPDX-License-Identifier: GPL-3.0-or-later
"""`play`: upload a file as the engine's playback chunk and play a range of it.

The engine keeps one mono chunk, converts it to the device's rate itself (libsamplerate, best
sinc) and plays it on every output channel; the play position comes back in the trailer of every
capture message. A status query after the play request is the barrier: the engine handles
messages in order, so every trailer that arrives after its answer shows the state after the
upload. The engine does not report the start of playback before its audio callback has rendered
the first block, so playback counts as finished when a trailer after the barrier shows it idle at
the range's end, or idle after having shown it playing.
"""
import asyncio

from . import protocol
from .errors import ClientError, NoAnswer
from .terminal_status import bar, clock, meter

END_TOLERANCE_SECONDS = 0.02
START_TIMEOUT = 10.0
# The engine converts an upload at another rate with its best (slow) converter before it plays;
# a long file may take a while on a loaded machine.
CONVERSION_SECONDS_PER_SECOND = 0.25


class Player:
    def __init__(self, connection, samples, sample_rate, start, end, status, interrupt=None):
        self.connection = connection
        self.samples = samples          # mono float32
        self.sample_rate = sample_rate
        self.start = start
        self.end = end
        self.status = status
        self.interrupt = interrupt

    async def run(self):
        """Plays the range; returns False when interrupted (playback then stopped)."""
        await self.connection.send(protocol.upload(self.samples, self.sample_rate))
        await self.connection.send(protocol.play(self.start, self.end))
        start_timeout = START_TIMEOUT + CONVERSION_SECONDS_PER_SECOND * len(self.samples) / self.sample_rate
        _, audio = await self.connection.query_status(timeout=start_timeout)
        if not audio.get("playbackChannelNumber"):
            raise ClientError(f"the engine has no output to play on (audio status: \"{audio.get('status', '')}\")")

        loop = asyncio.get_running_loop()
        started_by = loop.time() + start_timeout
        finish_by = started_by + (self.end - self.start)
        seen_playing = False
        while True:
            timeout = (finish_by if seen_playing else started_by) - loop.time()
            what = "end of playback" if seen_playing else "start of playback"
            if timeout <= 0:
                raise NoAnswer(f"no {what} reported by the engine in time (its log tells why: "
                               "for example a device rate other than 44100 or 48000 Hz)")
            capture = await self.connection.wait_for(
                lambda m: isinstance(m, protocol.CaptureMessage), timeout, what, interrupt=self.interrupt)
            if capture is None:
                await self._stop()
                return False
            playback = capture.playback
            self._show(playback)
            if playback.active:
                seen_playing = True
            elif seen_playing or abs(playback.position - self.end) <= END_TOLERANCE_SECONDS:
                self.status.finish(f"played {self.start:.3f} s to {playback.position:.3f} s")
                return True

    async def _stop(self):
        """Ctrl+C: stop playback where it is and wait until the engine shows it stopped."""
        await self.connection.send(protocol.stop())
        try:
            await self.connection.wait_for(lambda m: isinstance(m, protocol.CaptureMessage)
                                           and not m.playback.active, 5.0, "stop of playback")
            self.status.finish("playback stopped")
        except NoAnswer:
            self.status.finish("asked the engine to stop playback; it did not confirm within 5 s")

    def _show(self, playback):
        state = "playing" if playback.active else "waiting"
        self.status.update(f"{state} {clock(playback.position)} / {clock(self.end)} "
                           f"{bar(playback.position - self.start, self.end - self.start)}  "
                           f"out {meter(playback.level0, 12)}")
