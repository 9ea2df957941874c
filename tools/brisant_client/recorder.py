# SPDX-License-Identifier: GPL-3.0-or-later
"""`record`: the engine's capture stream (44100 Hz mono, one message every 20 ms) into a file.

Frames are counted as they arrive, so --seconds gives exactly that many seconds of audio. The
stream carries no sequence numbers; what the client can see of a gap it reports:

- a message holding as many frames as the engine's capture ring can hold (44096): the ring was
  full, so the audio callback dropped frames while nobody drained it;
- empty messages for a second or more after frames had been flowing: the audio stream stopped
  delivering input (device gone, stream closed), so that stretch of time is missing.
"""
import time

from . import protocol
from .terminal_status import clock, level_db, meter

RING_FULL_FRAMES = 44100 - 4
STALL_SECONDS = 1.0


class CaptureGapDetector:
    """Watches capture messages and describes each gap once."""

    def __init__(self):
        self.gaps = []
        self.flowing = False
        self.empty_since = None

    def observe(self, frames, position_seconds, now):
        """Returns the text of a gap that this message reveals, or None."""
        if frames >= RING_FULL_FRAMES:
            self.empty_since = None
            return self._gap(f"gap at {clock(position_seconds)}: a capture message carried {frames} frames, "
                             "a full capture buffer, so the engine dropped frames (it was not drained for a second)")
        if frames > 0:
            stalled = None
            if self.empty_since is not None and now - self.empty_since >= STALL_SECONDS:
                stalled = self._gap(f"gap at {clock(position_seconds)}: no input arrived for "
                                    f"{now - self.empty_since:.1f} s (the engine's audio stream stopped)")
            self.flowing = True
            self.empty_since = None
            return stalled
        if self.flowing and self.empty_since is None:
            self.empty_since = now
        return None

    def finish(self, position_seconds, now):
        """A stall still going on when the recording ends."""
        if self.empty_since is not None and now - self.empty_since >= STALL_SECONDS:
            stalled = now - self.empty_since
            self.empty_since = None
            return self._gap(f"gap at {clock(position_seconds)}: no input arrived for the last {stalled:.1f} s")
        return None

    def _gap(self, text):
        self.gaps.append(text)
        return text


class Recorder:
    def __init__(self, connection, writer, status, frames_wanted=None, interrupt=None):
        self.connection = connection
        self.writer = writer
        self.status = status
        self.frames_wanted = frames_wanted
        self.interrupt = interrupt
        self.detector = CaptureGapDetector()
        self.devices_changed = False

    def _other(self, message):
        if isinstance(message, protocol.JsonMessage) and message.header.type == protocol.DEVICES_CHANGED:
            self.status.note("the engine reports that the list of sound devices changed")

    async def run(self):
        """Records until the wanted frames are written or the interrupt is set; returns True when
        the recording is complete."""
        async for capture in self.connection.captures(self._other, self.interrupt):
            samples = capture.samples
            if self.frames_wanted is not None:
                samples = samples[:self.frames_wanted - self.writer.frames]
            position = self.writer.frames / protocol.CAPTURE_RATE
            gap = self.detector.observe(capture.frames, position, time.monotonic())
            if gap:
                self.status.note(gap)
            self.writer.write(samples)
            self._show(level_db(capture.samples))
            if self.frames_wanted is not None and self.writer.frames >= self.frames_wanted:
                break
        gap = self.detector.finish(self.writer.frames / protocol.CAPTURE_RATE, time.monotonic())
        if gap:
            self.status.note(gap)
        return self.frames_wanted is None or self.writer.frames >= self.frames_wanted

    def _show(self, db):
        seconds = self.writer.frames / protocol.CAPTURE_RATE
        total = f" / {clock(self.frames_wanted / protocol.CAPTURE_RATE)}" if self.frames_wanted else ""
        self.status.update(f"recording {clock(seconds)}{total}  {self.writer.frames} frames  input {meter(db)}")

    def summary(self):
        seconds = self.writer.frames / protocol.CAPTURE_RATE
        gaps = len(self.detector.gaps)
        text = f"recorded {self.writer.frames} frames ({seconds:.2f} s at 44100 Hz, mono) to {self.writer.path}"
        if gaps:
            text += f"; {gaps} gap{'s' if gaps > 1 else ''} (see above)"
        return text
