# SPDX-License-Identifier: GPL-3.0-or-later
"""Helpers for tests of the engine's settings window: its window lines on standard output,
commands on standard input, screenshots once the window is drawn, and where the audio tab's
controls are in a screenshot. The engine itself starts through ws_engine's engine_on."""
import subprocess
import time

import numpy

from ws_engine import wait_for

TITLE = "Olvanta: 音频控制面板"
SHOWN = '{ "event": "shown" }'
HIDDEN = '{ "event": "hidden" }'
WINDOW_LINES = {SHOWN, HIDDEN, "1", "0", "Window object existing... skip"}
OUTPUT_ONLY = {"Audio": {"hostApiType": 12, "hostApiName": "JACK Audio Connection Kit",
                         "inputDevice": -1, "inputChannelCount": 0,
                         "outputDevice": 0, "outputDeviceName": "system", "outputChannelCount": 2,
                         "sampleRate": 44100, "framesPerBuffer": 512}}


def window_lines(engine):
    """The lines of the window on standard output, in order (font lines shortened)."""
    return ["font loaded" if line.startswith("font loaded from ") else line
            for line in engine.lines() if line in WINDOW_LINES or line.startswith(("font loaded from ", "-- failed", "Failed"))]


def command(engine, text):
    engine.process.stdin.write(text.encode() + b"\n")
    engine.process.stdin.flush()


def wait_lines(engine, expected, timeout=30.0):
    """Waits until the window's lines are exactly expected."""
    try:
        wait_for(lambda: window_lines(engine) == expected, timeout, what=f"lines {expected}")
    except TimeoutError:
        assert window_lines(engine) == expected, f"lines {window_lines(engine)}"


def show_lines():
    return ["1", SHOWN, "font loaded", SHOWN]


def first_tab_ink(pixels, background):
    """The text pixels of the first tab's label: the tab is the first run of non-background
    pixels along a row through the tab bar."""
    differs = numpy.abs(pixels[12] - background).sum(axis=1) > 30
    start = 4 + numpy.flatnonzero(differs[4:])[0]
    end = start + numpy.flatnonzero(~differs[start:])[0]
    return numpy.abs(pixels[6:34, start:end] - background).sum(axis=2) > 200


def drawn(x_display, window, path, timeout=20.0):
    """A screenshot (as int RGB) once the window shows its tab bar, a run of pixels unlike the
    window's background that ends within the row: the first frames may come late on a busy
    machine, and a frame caught half drawn differs from the background all along the row."""
    deadline = time.monotonic() + timeout
    while True:
        pixels = x_display.screenshot(window, path).astype(int)
        differs = (numpy.abs(pixels[12] - pixels[315, 270]).sum(axis=1) > 30)[4:]
        if differs.any() and (~differs[numpy.argmax(differs):]).any():
            return pixels
        assert time.monotonic() < deadline, "the window was never drawn"
        time.sleep(0.2)


def reference_width(text):
    """The ink width of text set by ImageMagick (FreeType) in the CJK system font at the window's
    size: a 16 px line of Noto Sans CJK is an 11 px em."""
    font = subprocess.run(["fc-match", "-f", "%{file}", "Noto Sans CJK SC"], capture_output=True, text=True).stdout
    size = subprocess.run(["/usr/bin/convert", "-background", "white", "-fill", "black", "-font", font,
                           "-density", "72", "-pointsize", str(16 * 1000 / 1448), f"label:{text}", "-trim",
                           "-format", "%w", "info:"], capture_output=True, text=True, check=True).stdout
    return int(size)


def distinct_glyphs(ink, count):
    """Whether the ink splits into count non-empty glyphs that all differ (a missing glyph is
    drawn as the same "?" each time)."""
    columns = numpy.flatnonzero(ink.any(axis=0))
    cells = numpy.array_split(ink[:, columns[0]:columns[-1] + 1], count, axis=1)
    if not all(cell.sum() > 20 for cell in cells):
        return False
    width = min(cell.shape[1] for cell in cells)
    return all((cells[i][:, :width] != cells[j][:, :width]).sum() > 15
               for i in range(count) for j in range(i + 1, count))


GREEN = (0, 204, 0)
GREY = (128, 128, 128)
YELLOW = (255, 255, 102)
WHITE = (255, 255, 255)


def runs(mask):
    """(start, end) of each run of True, end exclusive."""
    edges = numpy.diff(numpy.concatenate(([0], mask.astype(int), [0])))
    return list(zip(numpy.flatnonzero(edges == 1), numpy.flatnonzero(edges == -1)))


def is_colour(pixels, colour, tolerance=3):
    return (numpy.abs(pixels - numpy.array(colour)) <= tolerance).all(axis=-1)


class AudioTab:
    """Where the audio tab's controls are, found in a screenshot by their colours: the combos'
    white fields down the left edge, the refresh button, the monitor checkbox and the latency combo
    beside them, the status lamp and the two meters at the bottom."""

    def __init__(self, pixels):
        self.pixels = pixels
        # The lamp is a solid 18 x 37 block; anti-aliased text nearby has stray pixels of its colours.
        lamp = is_colour(pixels[:, :40], GREEN) | is_colour(pixels[:, :40], GREY)
        rows = numpy.flatnonzero(lamp.sum(axis=1) >= 12)
        columns = numpy.flatnonzero(lamp[rows].sum(axis=0) >= 25)
        assert len(rows) and len(columns), "no status lamp"
        self.lamp = (int(columns[0]), int(rows[0]), int(columns[-1]) + 1, int(rows[-1]) + 1)

    def controls(self):
        """The combos' rows, the monitor checkbox, the latency combo and the refresh button, as (x, y) to click.
        Read them before using the keyboard: a control with keyboard focus is drawn highlighted."""
        pixels = self.pixels
        fields = [run for run in runs(is_colour(pixels[:, 175], WHITE)) if 18 <= run[1] - run[0] <= 26]
        assert len(fields) == 6, f"combo fields at {fields}"
        self.combo_rows = [(top + bottom) // 2 for top, bottom in fields]
        row = pixels[self.combo_rows[1], 250:]
        box = [run for run in runs(is_colour(row, WHITE)) if 12 <= run[1] - run[0] <= 26]
        assert box, "no monitor checkbox"
        self.checkbox = (250 + (box[0][0] + box[0][1]) // 2, self.combo_rows[1])
        latency_row = pixels[self.combo_rows[2], 250:]
        # The field's text splits its white: its widest part is right of the text.
        field = [run for run in runs(is_colour(latency_row, WHITE)) if run[1] - run[0] >= 30]
        assert field, "no latency combo"
        self.latency = (250 + (field[-1][0] + field[-1][1]) // 2, self.combo_rows[2])
        button_row = pixels[self.combo_rows[0], 250:]
        background = pixels[self.combo_rows[5] + 30, 400]  # empty space above the separator
        button = [run for run in runs(numpy.abs(button_row - background).sum(axis=1) > 30) if run[1] - run[0] > 40]
        assert button, "no refresh button"
        self.refresh = (250 + button[0][0] + 10, self.combo_rows[0])
        return self

    def lamp_colour(self):
        left, top, right, bottom = self.lamp
        return tuple(int(c) for c in self.pixels[(top + bottom) // 2, (left + right) // 2])

    def meter(self, index):
        """(green, yellow) bar lengths of meter 0 (input) or 1 (output), counted from the meter's
        left edge (its outline covers the first column)."""
        left, top, _, _ = self.lamp
        x = left + 26
        row = self.pixels[top + 8 + 20 * index, x:x + 420]
        green = numpy.flatnonzero(is_colour(row, GREEN))
        yellow = numpy.flatnonzero(is_colour(row, YELLOW))
        return (int(green[-1]) + 1 if len(green) else 0, len(yellow))

    def label_ink(self, index):
        """The text pixels of meter index's label, right of the meter."""
        left, top, _, _ = self.lamp
        x = left + 26 + 422
        y = top + 20 * index
        box = self.pixels[y:y + 20, x:]
        return numpy.abs(box - self.pixels[y + 10, x - 1]).sum(axis=2) > 200
