# SPDX-License-Identifier: GPL-3.0-or-later
"""The "VST3插件" tab of the settings window, driven with the mouse on Xvfb against the real
engine, its Brisant4 and the project's test plugins: a scan from the panel, dragging a plugin onto
a slot, the slot menu, the table's slot buttons, the directory table with the folder dialog, and
a killed host brought back by the restart button. The screen is checked by pixels.

Positions are window coordinates of Dear ImGui's layout with the light theme and the 16 px CJK
text font."""
import json
import os
import signal
import struct
import subprocess
import time

import numpy as np
import pytest

from conftest import BIN, PLUGINS
from test_plugin_chain import Client, description_object, host_log, host_pids, juce_identifier, signal_block
from ws_engine import Engine, wait_for
from x_display import x_display  # noqa: F401 (fixture)

TITLE = "Olvanta: 音频控制面板"

PLUGIN_TAB = (94, 19)
SLOT_BUTTONS = [(58, 80), (58, 167)]
SLOT_BUTTON_EMPTY_SPOT = [(16, 60), (16, 147)]     # inside the button, away from its label
TABLE_ROWS = [65, 88, 111, 134, 157]               # row centres of the known-plugin table
NAME_COLUMN = (122, 180)                           # x range of the "名称" cells
TABLE_BOTTOM = 176                                 # a line of the table below its fifth row
SCAN_BUTTON = (142, 210)
ADD_DIR_BUTTON = (242, 210)
DELETE_DIR_BUTTON = (302, 210)
RESTORE_DIRS_BUTTON = (375, 210)
DIR_ROWS = [254, 274, 295]
DIR_COLUMN = (120, 230)
RESTART_BUTTON = (57, 293)
# Where the restart button is drawn, for telling whether it is.
RESTART_AREA = (slice(284, 302), slice(10, 105))
PROGRESS_BAR = (slice(155, 172), slice(72, 468))
WAVES_NOTE_AREA = (slice(218, 262), slice(60, 480))
FOUND_LINE = (slice(178, 195), slice(8, 50))
CHECKING_LINE = (slice(198, 215), slice(8, 50))

TEST_PLUGINS = ["BrisantDelay", "BrisantGain", "BrisantInstrument", "BrisantMono"]
WAVESHELL_BUNDLE = PLUGINS / "scan" / "good" / "nested" / "WaveShell-ScanTest.vst3"


def screenshot(display, window):
    """The window's pixels as int RGB (rows x columns x 3), straight from xwd (fast enough to
    catch a state that lasts half a second)."""
    for attempt in range(5):
        result = subprocess.run(["xwd", "-id", str(window), "-silent", "-display", display.name],
                                capture_output=True, timeout=30)
        # xwd looks at other clients' windows too; one that a scan worker closes meanwhile fails
        # it with BadWindow.
        if result.returncode == 0 or b"BadWindow" not in result.stderr or attempt == 4:
            break
    result.check_returncode()
    data = result.stdout
    header = struct.unpack(">25I", data[:100])
    header_size, width, height, bytes_per_line, colours = header[0], header[4], header[5], header[12], header[19]
    assert header[2] == 2 and header[6] == 0, f"a little-endian ZPixmap, not {header}"
    # Three or four bytes a pixel, blue first (the server's visuals differ between windows).
    per_pixel = bytes_per_line // width
    start = header_size + 12 * colours
    rows = np.frombuffer(data, np.uint8, bytes_per_line * height, start).reshape(height, bytes_per_line)
    return rows[:, :per_pixel * width].reshape(height, width, per_pixel)[:, :, 2::-1].astype(int)


def save_png(pixels, path):
    height, width, _ = pixels.shape
    subprocess.run(["/usr/bin/convert", "-size", f"{width}x{height}", "-depth", "8", "rgb:-", f"png:{path}"],
                   input=pixels.astype(np.uint8).tobytes(), check=True, timeout=30)


def ink(pixels, area, background):
    """How many pixels of the area stand out from the background."""
    return int((np.abs(pixels[area] - background).sum(axis=2) > 90).sum())


def darkest(pixels, area):
    return int(pixels[area].sum(axis=2).min())


def is_grey(colour):
    """The grey of an empty slot's button, enabled or disabled (the background is lighter)."""
    return max(colour) - min(colour) < 12 and 170 < min(colour) < 222


def is_blue(colour):
    return colour[2] - colour[0] > 40


class Panel:
    """The engine with its window open on the plugin tab, and the user's mouse."""

    def __init__(self, engine, display):
        self.engine = engine
        self.display = display
        self.window = display.wait_window(TITLE, timeout=60)
        wait_for(lambda: self.engine.log_count("Starting subprocess: ") >= 1, 30, what="the host start")
        self.wait_connected()
        # The first frames may come late on a busy machine: click the tab until it shows.
        def on_plugin_tab(pixels):
            if self.slot_vacant(pixels, 0) or self.slot_occupied(pixels, 0):
                return True
            self.click(*PLUGIN_TAB)
            return False
        self.background = self.wait(on_plugin_tab, "the plugin tab", timeout=60)[315, 270]
        # The host's log says it connected a moment before the engine hears of it.
        self.wait(self.right_column_enabled, "the right column enabled")

    def wait_connected(self, count=1):
        wait_for(lambda: host_log(self.engine).count("Connected to nng socket") >= count, 60,
                 what="the host's connection")

    def pixels(self):
        return screenshot(self.display, self.window)

    def wait(self, predicate, what, timeout=30.0):
        """The first screenshot that satisfies predicate."""
        deadline = time.monotonic() + timeout
        while True:
            pixels = self.pixels()
            if predicate(pixels):
                return pixels
            if time.monotonic() > deadline:
                save_png(pixels, self.engine.runtime / "last-screen.png")
                raise AssertionError(f"the window never showed {what} (last screen: last-screen.png)")
            time.sleep(0.05)

    def colour(self, pixels, point):
        x, y = point
        return tuple(pixels[y, x])

    def move(self, x, y):
        self.display.move(self.window, x, y)
        time.sleep(0.15)

    def click(self, x, y, button=1):
        # What a window manager does on a click into a window that lost the focus (to an editor):
        # Dear ImGui follows the mouse of the focused window only.
        if not self.focused():
            self.display.xdotool("windowfocus", self.window)
            wait_for(self.focused, 10, what="the focus")
            time.sleep(0.3)
        self.display.click(self.window, x, y, button)

    def quick_click(self, x, y, away):
        """A click at (x, y) and the move to away, sent at once: what a window thread that a
        loaded machine starves sees in one frame."""
        if not self.focused():
            self.display.xdotool("windowfocus", self.window)
            wait_for(self.focused, 10, what="the focus")
        left, top, _, _ = self.display.geometry(self.window)
        self.display.xdotool("mousemove", left + x, top + y, "mousedown", 1, "mouseup", 1,
                             "mousemove", left + away[0], top + away[1])

    def click_for_request(self, x, y, attempts=3):
        """Clicks until the host receives a slot request. On Xvfb, without a window manager, a
        click that races the editor window for the focus reaches no widget; a user would click
        again."""
        request = "Received message from client: type(10)"
        before = host_log(self.engine).count(request)
        for _ in range(attempts):
            self.click(x, y)
            try:
                return wait_for(lambda: host_log(self.engine).count(request) > before, 3, what="the request")
            except TimeoutError:
                pass
        raise AssertionError("no click reached the button")

    def choose_from_menu(self, point, entry, attempts=3):
        """Right-clicks point and, once the menu shows, clicks its entry at the offset entry. A
        right click lost to a focus change is repeated, as a user would."""
        x, y = point
        target = (x + entry[0], y + entry[1])
        area = (slice(target[1] - 4, target[1] + 5), slice(target[0] - 10, target[0] + 11))
        for _ in range(attempts):
            self.move(x, y)  # the hover's colours are not the menu
            before = self.pixels()[area]
            self.click(x, y, button=3)
            try:
                self.wait(lambda p: np.abs(p[area] - before).sum(axis=2).max() > 60, "the menu", timeout=3)
            except AssertionError:
                continue
            self.click(*target)
            return
        raise AssertionError(f"no menu at {point}")

    def focused(self):
        return self.display.xdotool("getwindowfocus") == [self.window]

    def drag(self, start, end, steps=12):
        left, top, _, _ = self.display.geometry(self.window)
        self.display.xdotool("mousemove", left + start[0], top + start[1])
        time.sleep(0.1)
        self.display.xdotool("mousedown", 1)
        time.sleep(0.1)
        for step in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * step / steps
            y = start[1] + (end[1] - start[1]) * step / steps
            self.display.xdotool("mousemove", round(left + x), round(top + y))
            time.sleep(0.04)
        time.sleep(0.15)
        self.display.xdotool("mouseup", 1)
        time.sleep(0.1)

    def park_mouse(self):
        """Away from every widget, so that no hover colour or tooltip is in the way."""
        self.move(530, 310)

    def right_column_enabled(self, pixels):
        x, y = SCAN_BUTTON
        return darkest(pixels, (slice(y - 7, y + 7), slice(x - 20, x + 20))) < 150

    def slot_occupied(self, pixels, slot):
        return is_blue(self.colour(pixels, SLOT_BUTTON_EMPTY_SPOT[slot]))

    def slot_vacant(self, pixels, slot):
        return is_grey(self.colour(pixels, SLOT_BUTTON_EMPTY_SPOT[slot]))

    def table_slot_button(self, slot):
        """x of a row's "1" or "2" button: the columns fit their content, so the "操作" column is
        found by its borders, on a line of the table below the rows."""
        line = self.pixels()[TABLE_BOTTOM, 117:530]
        borders = 117 + np.flatnonzero(np.abs(line - line[2]).sum(axis=1) > 40)
        borders = [x for i, x in enumerate(borders) if i == 0 or x - borders[i - 1] > 2]
        assert len(borders) >= 3, f"table borders {borders}"
        return int(borders[1]) + 11 + 21 * slot

    def config(self):
        return json.loads((self.engine.runtime / "config.json").read_text())


@pytest.fixture
def open_panel(tmp_path, home, x_display):
    """Starts the engine with its window on the plugin tab; panel: the stored "PluginPanel".
    The plugin tab needs no sound card: without one the stream does not open, and the window
    opens by itself at start-up."""
    engines = []

    def start(panel=None, plugin_state=None, extra_env=None):
        env = {"HOME": str(home), "SHOULD_SUICIDE": "false", "DISPLAY": x_display.name,
               "JACK_NO_START_SERVER": "1", "JACK_DEFAULT_SERVER": f"none-{os.getpid()}"}
        env.update(extra_env or {})
        engine = Engine(tmp_path / f"engine{len(engines)}", env)
        document = {"version": 4}
        if panel is not None:
            document["PluginPanel"] = panel
        if plugin_state is not None:
            document["pluginState"] = plugin_state
        (engine.runtime / "config.json").write_text(json.dumps(document, indent=2))
        engines.append(engine)
        engine.start()
        return Panel(engine, x_display)

    yield start
    for engine in engines:
        engine.stop()


def known(*names):
    return [description_object(name) for name in names]


def test_scan_from_the_panel_shows_progress_and_the_waves_note_then_lists_every_plugin(open_panel, tmp_path):
    # The test plugins, and the slow WaveShell fixture three times so that its note stays on
    # screen long enough to be seen.
    folder = tmp_path / "vst3"
    folder.mkdir()
    for name in TEST_PLUGINS:
        (folder / f"{name}.vst3").symlink_to(PLUGINS / f"{name}.vst3")
    for copy in range(3):
        (folder / f"waves{copy}").mkdir()
        (folder / f"waves{copy}" / WAVESHELL_BUNDLE.name).symlink_to(WAVESHELL_BUNDLE)
    panel = open_panel({"vst3PreDefinedScanDirs": [str(folder)], "lv2PreDefinedScanDirs": []})
    background = panel.background

    panel.click(*SCAN_BUTTON)
    panel.park_mouse()
    progress = panel.wait(lambda p: ink(p, PROGRESS_BAR, background) > 0 and
                          ink(p, (slice(60, 110), slice(8, 108)), background) == 0, "the progress view")
    # The bar, the "取消" button beside it, the lines "已发现: " and "检查中：" below, and no slot
    # column.
    assert is_blue(tuple(progress[163, 492]))
    assert ink(progress, FOUND_LINE, background) > 20 and ink(progress, CHECKING_LINE, background) > 20
    panel.wait(lambda p: ink(p, WAVES_NOTE_AREA, background) > 200, "the Waves note", timeout=60)

    # The result replaces the progress view: the table lists the plugins, and the saved panel
    # (written a moment later, with whatever else changed then) has every one of them.
    table = panel.wait(lambda p: panel.slot_vacant(p, 0), "the table again", timeout=60)
    expected = sorted(TEST_PLUGINS + ["WaveShell Test 1"] * 3)

    def found():
        return sorted(entry["name"] for entry in panel.config()["PluginPanel"].get("vst3KnownPlugins", []))

    wait_for(lambda: found() == expected, what="the scan result saved")
    assert found() == expected
    for y in TABLE_ROWS:
        assert darkest(table, (slice(y - 6, y + 6), slice(*NAME_COLUMN))) < 200, f"row at {y} is empty"


def test_drag_onto_a_slot_loads_the_plugin_and_blocks_come_back_processed(open_panel):
    # Stored unsorted: the table sorts them by name when it first shows, so the rows are Crasher,
    # Delay, Gain, Mono. The crasher takes two seconds to load, long enough to see "(加载中)".
    panel = open_panel({"vst3KnownPlugins": known("BrisantMono", "BrisantGain", "BrisantDelay", "BrisantCrasher")},
                       extra_env={"BRISANT_TEST_LOAD_DELAY_MS": "2000"})
    assert panel.slot_vacant(panel.pixels(), 0)

    panel.drag((150, TABLE_ROWS[2]), SLOT_BUTTONS[0])
    panel.park_mouse()
    panel.wait(lambda p: panel.slot_occupied(p, 0), "slot 1 occupied")
    wait_for(lambda: "0" in panel.config()["PluginPanel"].get("slots", {}), what="the slot saved")
    assert panel.config()["PluginPanel"]["slots"]["0"]["name"] == "BrisantGain"
    assert panel.slot_vacant(panel.pixels(), 1)

    # While the host loads, the empty slot's button reads "空(加载中)", far wider than "空".
    assert slot_label_width(panel.pixels(), 1) < 20
    panel.drag((150, TABLE_ROWS[0]), SLOT_BUTTONS[1])
    panel.park_mouse()
    panel.wait(lambda p: panel.slot_vacant(p, 1) and slot_label_width(p, 1) > 35, "空(加载中) on slot 2")
    panel.wait(lambda p: panel.slot_occupied(p, 1), "slot 2 occupied")

    client = Client(panel.engine)
    samples = signal_block(2, 512)
    client.block(0, samples)
    slot, output = client.processed()
    assert slot == 0
    np.testing.assert_array_equal(output, samples * np.float32(0.5))

    # Dropped onto the occupied slot: the host is asked to unload before it loads.
    before = host_log(panel.engine)
    panel.drag((150, TABLE_ROWS[1]), SLOT_BUTTONS[0])
    wait_for(lambda: "Success load plugin: BrisantDelay" in host_log(panel.engine), what="the second load")
    wait_for(lambda: panel.config()["PluginPanel"]["slots"]["0"]["name"] == "BrisantDelay", what="the slot saved")
    added = host_log(panel.engine)[len(before):]
    requests = added[:added.index("Success load plugin: BrisantDelay")].count("Received message from client: type(10)")
    assert requests == 2, "an unload, then the load"
    client.close()


def test_slot_menu_saves_and_clears_the_default_state_and_removes(open_panel):
    gain = description_object("BrisantGain")
    panel = open_panel({"vst3KnownPlugins": [gain], "slots": {"0": gain}})
    panel.wait(lambda p: panel.slot_occupied(p, 0), "the restored slot")
    identifier = juce_identifier(gain["rawXmlStr"])
    menu_entries = {"save": 12, "clear": 32, "remove": 52}  # below the right-click point

    def choose(entry):
        panel.choose_from_menu(SLOT_BUTTONS[0], (30, menu_entries[entry]))
        panel.park_mouse()

    choose("save")
    state = wait_for(lambda: panel.config().get("pluginState", {}).get(identifier), what="the saved state")
    assert state
    choose("clear")
    wait_for(lambda: identifier not in panel.config().get("pluginState", {}), what="the state cleared")
    panel.wait(lambda p: panel.slot_vacant(p, 0), "slot 1 emptied")
    wait_for(lambda: panel.config()["PluginPanel"]["slots"] == {}, what="the empty slots saved")

    # The table's "1" loads it again; "移除" of the menu unloads it and keeps no state.
    panel.click(panel.table_slot_button(0), TABLE_ROWS[0])
    panel.park_mouse()
    panel.wait(lambda p: panel.slot_occupied(p, 0), "slot 1 loaded from the table")
    choose("remove")
    panel.wait(lambda p: panel.slot_vacant(p, 0), "slot 1 emptied by 移除")
    assert identifier not in panel.config().get("pluginState", {})


def test_table_slot_buttons_load_and_toggle_the_editor_and_rows_toggle_their_highlight(open_panel):
    panel = open_panel({"vst3KnownPlugins": known("BrisantGain", "BrisantDelay")})
    # Rows: Delay, Gain. "2" of the gain row loads it into slot 2.
    button = panel.table_slot_button(1)
    panel.click(button, TABLE_ROWS[1])
    panel.park_mouse()
    panel.wait(lambda p: panel.slot_occupied(p, 1), "slot 2 loaded")
    assert panel.slot_vacant(panel.pixels(), 0)

    # Now "2" of that row holds the plugin: a click opens its editor, a second click closes it.
    # The editor opens where the host puts it and takes the focus; the user moves it aside.
    panel.click_for_request(button, TABLE_ROWS[1])
    [editor] = wait_for(lambda: panel.display.windows("BrisantGain (VST3)"), what="the editor window")
    panel.display.xdotool("windowmove", editor, 700, 600)
    panel.click_for_request(button, TABLE_ROWS[1])
    wait_for(lambda: not panel.display.windows("BrisantGain (VST3)"), what="the editor closed")

    # A row clicked once is highlighted, clicked again it is not.
    panel.park_mouse()
    row = (slice(TABLE_ROWS[0] - 8, TABLE_ROWS[0] + 8), slice(*NAME_COLUMN))
    plain = panel.pixels()[row]
    panel.click(150, TABLE_ROWS[0])
    panel.park_mouse()
    # A loaded machine may draw the next frame late.
    panel.wait(lambda p: np.abs(p[row] - plain).sum(axis=2).max() > 60, "the row highlighted", timeout=5)
    panel.click(150, TABLE_ROWS[0])
    panel.park_mouse()
    panel.wait(lambda p: np.array_equal(p[row], plain), "the row plain again", timeout=5)

    # The right-click menu of a button that holds the plugin has "移除".
    panel.choose_from_menu((button, TABLE_ROWS[1]), (20, 12))
    panel.park_mouse()
    panel.wait(lambda p: panel.slot_vacant(p, 1), "slot 2 emptied by 移除")
    wait_for(lambda: panel.config()["PluginPanel"]["slots"] == {}, what="the empty slots saved")


def test_a_click_counts_where_it_was_made_when_the_move_away_comes_in_the_same_frame(open_panel):
    panel = open_panel({"vst3KnownPlugins": known("BrisantGain", "BrisantDelay")})
    panel.park_mouse()
    row = (slice(TABLE_ROWS[0] - 8, TABLE_ROWS[0] + 8), slice(*NAME_COLUMN))
    plain = panel.wait(lambda p: panel.slot_vacant(p, 0), "the table")[row]
    for _ in range(3):
        panel.quick_click(150, TABLE_ROWS[0], away=(530, 310))
        panel.wait(lambda p: np.abs(p[row] - plain).sum(axis=2).max() > 60, "the row highlighted")
        panel.quick_click(150, TABLE_ROWS[0], away=(530, 310))
        panel.wait(lambda p: np.array_equal(p[row], plain), "the row plain again")


def test_directory_table_adds_through_the_folder_dialog_deletes_and_restores(open_panel, tmp_path, home):
    # A stand-in zenity first on PATH prints the folder the user picks; it records how it was
    # called.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "zenity-calls"
    stand_in = bin_dir / "zenity"
    stand_in.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{calls}'\necho /srv/声音 插件\n")
    stand_in.chmod(0o755)
    panel = open_panel({"vst3PreDefinedScanDirs": ["/opt/vst3"], "vst3UserDefinedScanDirs": [], "lv2PreDefinedScanDirs": []},
                       extra_env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    background = panel.background

    def rows(pixels):
        return [darkest(pixels, (slice(y - 6, y + 6), slice(*DIR_COLUMN))) < 200 for y in DIR_ROWS]

    def delete_enabled(pixels):
        return darkest(pixels, (slice(203, 217), slice(282, 322))) < 150

    panel.park_mouse()
    assert rows(panel.pixels()) == [True, False, False]
    assert not delete_enabled(panel.pixels())

    panel.click(*ADD_DIR_BUTTON)
    panel.park_mouse()
    panel.wait(lambda p: rows(p) == [True, True, False], "the added folder")
    assert calls.read_text().split("\n")[:3] == ["--file-selection", "--directory", f"--filename={home}/"]

    # Select the added row, delete it: one row left and "删除目录" disabled again.
    panel.click(140, DIR_ROWS[1])
    panel.park_mouse()
    panel.wait(delete_enabled, "the added folder selected")
    panel.click(*DELETE_DIR_BUTTON)
    panel.park_mouse()
    pixels = panel.wait(lambda p: rows(p) == [True, False, False], "the folder deleted")
    assert not delete_enabled(pixels)

    # Select the remaining row, restore the defaults: the three Linux folders, nothing selected.
    panel.click(140, DIR_ROWS[0])
    panel.park_mouse()
    panel.wait(delete_enabled, "the remaining folder selected")
    panel.click(*RESTORE_DIRS_BUTTON)
    panel.park_mouse()
    pixels = panel.wait(lambda p: rows(p) == [True, True, True], "the default folders")
    assert not delete_enabled(pixels)
    assert ink(pixels, RESTART_AREA, background) == 0

    # The lists reach config.json with the next save, at the latest when the engine ends.
    assert panel.engine.exit() == 0
    stored = panel.config()["PluginPanel"]
    assert stored["vst3PreDefinedScanDirs"] == [f"{home}/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"]
    assert stored["vst3UserDefinedScanDirs"] == []
    assert stored["lv2PreDefinedScanDirs"][:3] == [f"{home}/.lv2", "/usr/local/lib/lv2", "/usr/lib/lv2"]


def test_killed_host_disables_the_panel_and_the_restart_button_brings_it_back(open_panel):
    gain = description_object("BrisantGain")
    panel = open_panel({"vst3KnownPlugins": [gain], "slots": {"0": gain}})
    background = panel.background
    panel.park_mouse()
    connected = panel.wait(lambda p: panel.slot_occupied(p, 0), "the restored slot")
    assert ink(connected, RESTART_AREA, background) == 0, "hidden while connected and Ctrl is up"
    name_cell = (slice(TABLE_ROWS[0] - 6, TABLE_ROWS[0] + 6), slice(*NAME_COLUMN))
    assert darkest(connected, name_cell) < 150

    # Ctrl shows it while connected, with the tooltip of a healthy host.
    panel.display.xdotool("keydown", "ctrl")
    try:
        panel.wait(lambda p: ink(p, RESTART_AREA, background) > 100, "the restart button under Ctrl")
        panel.move(*RESTART_BUTTON)
        healthy = tooltip_width(panel.wait(lambda p: tooltip_width(p, background) > 0, "the tooltip"), background)
    finally:
        panel.display.xdotool("keyup", "ctrl")
    panel.park_mouse()

    [pid] = host_pids(panel.engine)
    os.kill(pid, signal.SIGKILL)
    disabled = panel.wait(lambda p: ink(p, RESTART_AREA, background) > 100 and panel.slot_vacant(p, 0),
                          "the restart button without Ctrl")
    assert darkest(disabled, name_cell) > darkest(connected, name_cell) + 100, "the table is disabled"
    assert colour_distance(disabled[60, 16], background) < colour_distance(connected[60, 16], background)
    wait_for(lambda: not host_pids(panel.engine), what="the host reaped")

    # No host process: the second problem text, narrower than the healthy one.
    panel.move(*RESTART_BUTTON)
    broken = tooltip_width(panel.wait(lambda p: tooltip_width(p, background) > 0, "the tooltip"), background)
    assert broken < healthy - 10

    panel.click(*RESTART_BUTTON)
    panel.park_mouse()
    wait_for(lambda: len(host_pids(panel.engine)) == 1, what="a new host")
    panel.wait_connected(count=2)
    back = panel.wait(lambda p: panel.slot_occupied(p, 0) and ink(p, RESTART_AREA, background) == 0,
                      "the slot restored and the button gone", timeout=60)
    assert darkest(back, name_cell) < 150


def slot_label_width(pixels, slot):
    """Width of the dark text on a slot's button."""
    x, y = SLOT_BUTTONS[slot]
    label = pixels[y - 7:y + 7, x - 46:x + 46].sum(axis=2)
    columns = np.flatnonzero(label.min(axis=0) < 350)
    return 0 if len(columns) == 0 else int(columns[-1] - columns[0] + 1)


def colour_distance(colour, background):
    return int(np.abs(np.asarray(colour) - background).sum())


def tooltip_width(pixels, background):
    """Width of the white tooltip box right of the restart button (0 when there is none)."""
    row = pixels[RESTART_BUTTON[1] + 20]
    white = (row > 250).all(axis=1) & (np.abs(row - background).sum(axis=1) > 20)
    columns = np.flatnonzero(white)
    return 0 if len(columns) < 20 else int(columns[-1] - columns[0] + 1)
