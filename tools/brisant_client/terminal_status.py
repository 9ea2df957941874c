# SPDX-License-Identifier: GPL-3.0-or-later
"""The one live status line of a command (progress, meters) on standard error, plus notes.

On a terminal the line is redrawn in place at most ten times a second; when standard error is
not a terminal (a pipe, a log file) only the notes and the final line are written, so logs do not
fill with redraws.
"""
import math
import sys
import time

BAR_WIDTH = 24
METER_FLOOR_DB = -60.0


def level_db(samples):
    """Peak level of samples in dBFS (-inf for silence)."""
    if len(samples) == 0:
        return -math.inf
    peak = float(abs(samples).max())
    return 20.0 * math.log10(peak) if peak > 0 else -math.inf


def meter(db, width=BAR_WIDTH):
    """A bar from -60 dB (empty) to 0 dB (full) and the level as text."""
    share = 0.0 if db == -math.inf else min(1.0, max(0.0, (db - METER_FLOOR_DB) / -METER_FLOOR_DB))
    filled = int(round(share * width))
    text = "  -inf" if db == -math.inf or db < -99 else f"{db:6.1f}"
    return f"[{'#' * filled}{'-' * (width - filled)}] {text} dB"


def bar(done, total, width=BAR_WIDTH):
    share = 1.0 if total <= 0 else min(1.0, max(0.0, done / total))
    filled = int(share * width)
    return f"[{'=' * filled}{' ' * (width - filled)}] {share * 100:5.1f} %"


def clock(seconds):
    seconds = max(0.0, seconds)
    return f"{int(seconds // 60):02d}:{seconds % 60:04.1f}"


class TerminalStatus:
    def __init__(self, stream=None, interval=0.1):
        self.stream = stream or sys.stderr
        self.live = self.stream.isatty()
        self.interval = interval
        self.last_draw = 0.0
        self.line = ""

    def update(self, line, force=False):
        self.line = line
        now = time.monotonic()
        if self.live and (force or now - self.last_draw >= self.interval):
            self.last_draw = now
            self.stream.write("\r" + line + "\x1b[K")
            self.stream.flush()

    def note(self, text):
        """A line of its own above the status line."""
        if self.live:
            self.stream.write("\r\x1b[K")
        self.stream.write(text + "\n")
        if self.live and self.line:
            self.stream.write(self.line)
        self.stream.flush()

    def finish(self, line=None):
        """Ends the status line with its final text."""
        line = self.line if line is None else line
        self.stream.write(("\r\x1b[K" if self.live else "") + line + "\n")
        self.stream.flush()
        self.line = ""
