# SPDX-License-Identifier: GPL-3.0-or-later
"""LV2 plugins at the edges of what Brisant4 hosts: MIDI-only plugins, mono and stereo variants,
a plugin with CV ports and atom ports the host does not feed each load or are refused with a log
line, never taking the host down; the X11 editor of x42's balance opens and closes under Xvfb, and
the GTK-only editor of an invada plugin draws in the slot's window while the plugin processes."""
import pathlib

import numpy as np
import pytest

from conftest import BIN
from nng_harness import EVENT_REPORT, OPERATION_RESULT, HostHarness, encode_processor_operation
from test_host_editor import editor, wait_until
from test_lv2_editor import drawn
from test_host_processing import process, signal
from test_lv2_scan import X42_BALANCE, bundle_folder, scan
from x_display import x_display  # noqa: F401

LV2 = pathlib.Path("/usr/lib/lv2")
EDGE_BUNDLES = [LV2 / "midifilter.lv2", LV2 / "bode_shifter_cv-swh.lv2", LV2 / "fil4.lv2", X42_BALANCE]
INVADA = LV2 / "invada.lv2"  # every UI of the bundle is a GtkUI

pytestmark = pytest.mark.skipif(not all(b.is_dir() for b in EDGE_BUNDLES),
                                reason="x42-plugins and swh-lv2 are not installed")


def start_host(tmp_path, monkeypatch, env=None):
    monkeypatch.setenv("LV2_PATH", str(tmp_path / "no-system-lv2"))
    host = HostHarness(BIN, tmp_path / "host", env=env).start()
    assert host.receive().type == EVENT_REPORT
    return host


def load(host, slot, xml):
    """Loads a description; True when the slot holds the plugin afterwards."""
    host.send(encode_processor_operation(1, slot, xml))
    reply = host.receive_until(lambda m: m.type == OPERATION_RESULT, timeout=60)[-1]
    if slot not in reply.slots:
        return False
    host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1 and m.slot == slot)
    return True


def test_midi_only_cv_and_mono_plugins_load_or_are_refused_with_a_reason(home, tmp_path, monkeypatch):
    host = start_host(tmp_path, monkeypatch)
    try:
        _, result = scan(host, [bundle_folder(tmp_path, *EDGE_BUNDLES)])
        plugins = {p.split('file="', 1)[1].split('"', 1)[0]: p for p in result.plugins}
        assert "http://gareus.org/oss/lv2/fil4#mono" in plugins
        assert sum(uri.startswith("http://gareus.org/oss/lv2/midifilter#") for uri in plugins) > 10

        loaded = refused = 0
        for uri, xml in sorted(plugins.items()):
            if load(host, 0, xml):
                loaded += 1
            else:
                refused += 1
            assert host.process.poll() is None, uri
        log = host.log_text()
        assert loaded + refused == len(plugins)
        assert log.count("Success load plugin: ") == loaded
        assert log.count("Failed to create plugin instance: ") == refused
        # MIDI-only and mono plugins are hosted.
        assert load(host, 1, plugins["http://gareus.org/oss/lv2/fil4#mono"])
        assert load(host, 2, next(x for u, x in plugins.items() if "midifilter#" in u))
    finally:
        host.stop()


def test_the_x11_editor_of_an_lv2_plugin_opens_and_closes(home, tmp_path, monkeypatch, x_display):
    host = start_host(tmp_path, monkeypatch, env={"DISPLAY": x_display.name})
    try:
        _, result = scan(host, [bundle_folder(tmp_path, X42_BALANCE)])
        assert load(host, 0, result.plugins[0])
        title = "Stereo Balance Control (LV2)"

        assert editor(host, 3, 0) == 9
        wait_until(lambda: len(x_display.windows(title)) == 1, timeout=30)
        window = x_display.windows(title)[0]
        wait_until(lambda: x_display.geometry(window)[2:] != (400, 300), timeout=20)
        wait_until(lambda: drawn(x_display.screenshot(window, tmp_path / "editor.png")), timeout=20)

        assert editor(host, 4, 0) == 10
        wait_until(lambda: not x_display.windows(title))
        assert host.process.poll() is None
    finally:
        host.stop()


@pytest.mark.skipif(not INVADA.is_dir(), reason="invada-studio-plugins-lv2 is not installed")
def test_the_gtk_only_editor_of_an_lv2_plugin_draws_in_the_slots_window_while_it_processes(
        home, tmp_path, monkeypatch, x_display):
    host = start_host(tmp_path, monkeypatch, env={"DISPLAY": x_display.name})
    try:
        _, result = scan(host, [bundle_folder(tmp_path, INVADA)])
        lowpass = next(x for x in result.plugins if 'file="http://invadarecords.com/plugins/lv2/filter/lpf/stereo"' in x)
        assert load(host, 0, lowpass)

        assert editor(host, 3, 0) == 9
        window = x_display.wait_window("Invada Low Pass Filter (stereo) (LV2)", timeout=30)
        # The window takes the GTK UI's size and shows its controls, not a blank background.
        wait_until(lambda: x_display.geometry(window)[2:] != (400, 300), timeout=20)
        wait_until(lambda: drawn(x_display.screenshot(window, tmp_path / "editor.png")), timeout=20)
        assert "Cannot show the editor" not in host.log_text()

        # The filter runs beside its editor: white noise comes out with its steps smoothed.
        noise = signal(2, 4096)
        filtered = process(host, 0, noise)
        assert np.isfinite(filtered).all() and np.abs(filtered).max() > 0.01
        assert np.diff(filtered).std() < 0.5 * np.diff(noise).std()

        assert editor(host, 4, 0) == 10
        wait_until(lambda: not x_display.windows("Invada Low Pass Filter (stereo) (LV2)"))
        assert host.process.poll() is None
    finally:
        host.stop()
