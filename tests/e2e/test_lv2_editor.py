# SPDX-License-Identifier: GPL-3.0-or-later
"""LV2 plugins' own editors through suil under Xvfb, on real instances of Debian's plugins: a
GTK 2 UI (invada, whose only UIs are GTK ones) in a GTK plug, X11 UIs (x42, LSP) in an X window
of the editor; each draws its controls (pixels), the window takes the UI's size, and an editor
destroyed and opened again works again."""
import os
import pathlib
import subprocess

import numpy as np
import pytest

from conftest import BIN
from test_host_editor import wait_until
from x_display import x_display  # noqa: F401

LV2 = pathlib.Path("/usr/lib/lv2")


def drawn(pixels):
    """A UI that drew its controls: many colours, and most pixels off the commonest one."""
    flat = pixels.reshape(-1, 3)
    colours, counts = np.unique(flat, axis=0, return_counts=True)
    return len(colours) > 100 and counts.max() < 0.6 * len(flat)


def wait_until_drawn(x_display, window, path, timeout=20):
    """Waits for the window to take the UI's size (the editor starts at 400 x 300) and show it.
    The window is moved to the screen's corner first: a picture holds only what is on screen."""
    x_display.xdotool("windowmove", window, 0, 0)

    def shows_ui():
        try:
            return x_display.geometry(window)[2:] != (400, 300) and drawn(x_display.screenshot(window, path))
        except ValueError:  # resized between the picture and its size
            return False
    wait_until(shows_ui, timeout=timeout)


# x42's OpenGL UIs stay blank (a remap does not help) once two earlier instances of them lived in the
# same process, under Mesa's software GL here: that one is opened fresh.
@pytest.mark.parametrize("bundle, uri, name, reopen", [
    ("invada.lv2", "http://invadarecords.com/plugins/lv2/filter/lpf/stereo", "Invada Low Pass Filter (stereo)", 3),
    ("balance.lv2", "http://gareus.org/oss/lv2/balance", "Stereo Balance Control", 0),
    ("lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/compressor_stereo", "LSP Compressor Stereo", 3),
], ids=["gtk2", "x11-x42", "x11-lsp"])
def test_an_lv2_plugins_own_editor_opens_and_draws(x_display, tmp_path, bundle, uri, name, reopen):
    if not (LV2 / bundle).is_dir():
        pytest.skip(f"{bundle} is not installed")
    # Opened and destroyed first: a UI torn down must leave the next one working.
    probe = subprocess.Popen([str(BIN / "lv2-editor-probe"), uri, "--reopen", str(reopen)], env={**os.environ, "DISPLAY": x_display.name},
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert probe.stdout.readline() == "ready\n"
        window = x_display.wait_window(f"{name} (LV2 probe)", timeout=30)
        wait_until_drawn(x_display, window, tmp_path / "editor.png")
        assert probe.poll() is None
    finally:
        probe.terminate()
        probe.wait(10)
