# SPDX-License-Identifier: GPL-3.0-or-later
"""The settings window at its edges, with a client recording all along: the window destroyed by
another X client, the X server killed under a shown and under a never-shown window, and bursts
of show and hide requests. The engine must keep its client, its capture stream and its status
answers, and a later show must open the display again.

The longest gap between capture messages the client saw (the loop's longest stall, give or take
the machine's own hiccups) is printed for each case; run with -s to see the figures."""
import signal
import struct
import threading
import time

import pytest

from brisant_client import protocol
from jack_server import jack_available, jack_server, jack_server_factory  # noqa: F401
from settings_window import HIDDEN, SHOWN, TITLE, command, show_lines, wait_lines, window_lines
from ws_engine import RawClient, engine_on, wait_for  # noqa: F401
from x_display import XDisplay, x_display  # noqa: F401

pytestmark = pytest.mark.skipif(not jack_available(), reason="jackd or jack-test-client missing")

LOST = "Settings window lost, hiding it: "
SKIP = "Window object existing... skip"


class RecordingClient:
    """A WebSocket client that keeps reading on a thread of its own, as a recording front-end
    does: it notes when each capture message arrived and which status answers came."""

    def __init__(self, port):
        self.client = RawClient(port)
        assert " 101 " in self.client.upgrade()
        self.send_lock = threading.Lock()
        self.captures = []       # arrival times (monotonic)
        self.statuses = 0        # audio status answers
        self.closed = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                fin, opcode, payload = self.client.read_frame()
                if opcode == 8:
                    self.closed = "closed by the engine"
                    return
                if opcode == 9:
                    self.send(10, payload)
                    continue
                if opcode == 2 and len(payload) >= 12:
                    kind = struct.unpack_from("<I", payload, 8)[0]
                    if kind == protocol.CAPTURE:
                        self.captures.append(time.monotonic())
                    elif kind == protocol.AUDIO_STATUS:
                        self.statuses += 1
        except (OSError, ConnectionError) as error:
            self.closed = str(error)

    def send(self, opcode, payload):
        with self.send_lock:
            self.client.send_frame(opcode, payload)

    def captures_after(self, moment):
        return sum(1 for arrival in self.captures if arrival > moment)

    def longest_gap(self, start, end=None):
        """The longest time between two capture messages from start to end (now)."""
        arrivals = [start] + [a for a in self.captures if start < a <= (end or time.monotonic())]
        return max((b - a for a, b in zip(arrivals, arrivals[1:])), default=float("inf"))

    def assert_alive(self, since):
        """The connection stayed open, capture keeps flowing and a status query is answered."""
        assert self.closed is None, self.closed
        wait_for(lambda: self.captures_after(since) >= 25, 20, what="capture messages after the fault")
        answered = self.statuses
        self.send(2, protocol.status_query())
        wait_for(lambda: self.statuses > answered, 20, what="a status answer")
        assert self.closed is None, self.closed

    def close(self):
        self.client.close()


def show(engine, lines, display):
    command(engine, "RequestShowGuiEvent")
    lines += show_lines()
    wait_lines(engine, lines)
    return display.wait_window(TITLE)


def restarted(display):
    """A new X server on the number of one that was killed (Xvfb clears the stale lock)."""
    replacement = XDisplay(display.number)
    replacement.start()
    return replacement


@pytest.mark.parametrize("fault", ["window destroyed", "server killed under the window",
                                   "server killed, window never shown"])
def test_the_engine_outlives_its_window_and_its_display(jack_server, engine_on, x_display, fault):
    engine = engine_on(jack_server, display=x_display.name)
    client = RecordingClient(engine.port)
    displays = [x_display]
    try:
        wait_for(lambda: len(client.captures) > 10, 20, what="the capture stream")
        lines = [HIDDEN]
        if fault != "server killed, window never shown":
            window = show(engine, lines, x_display)
        wait_lines(engine, lines)

        moment = time.monotonic()
        if fault == "window destroyed":
            x_display.xdotool("windowclose", window)
        else:
            x_display.process.send_signal(signal.SIGKILL)
            x_display.process.wait()
        if fault != "server killed, window never shown":
            lines.append(HIDDEN)
            wait_lines(engine, lines)
            engine.wait_log(LOST)
        client.assert_alive(moment)
        time.sleep(0.5)
        assert engine.returncode is None
        assert engine.log_count(LOST) == (0 if fault == "server killed, window never shown" else 1)
        print(f"\n{fault}: longest gap between capture messages {client.longest_gap(moment) * 1e3:.0f} ms")

        # The next show opens the display again: the same server, or a new one where the old
        # one was.
        display = x_display if fault == "window destroyed" else restarted(x_display)
        displays.append(display)
        moment = time.monotonic()
        show(engine, lines, display)
        command(engine, "RequestHideGuiEvent")
        lines.append(HIDDEN)
        wait_lines(engine, lines)
        wait_for(lambda: display.windows(TITLE) == [], 10, what="the window to go")
        client.assert_alive(moment)
        print(f"{fault}: longest gap across show and hide on the new display "
              f"{client.longest_gap(moment) * 1e3:.0f} ms")
        client.close()
        assert engine.exit() == 0
    finally:
        client.close()
        for display in displays:
            display.stop()


@pytest.mark.parametrize("source", ["stdin", "websocket"])
def test_show_and_hide_bursts_collapse_to_the_last_request(jack_server, engine_on, x_display, source):
    engine = engine_on(jack_server, display=x_display.name)
    client = RecordingClient(engine.port)
    try:
        wait_for(lambda: len(client.captures) > 10, 20, what="the capture stream")
        moment = time.monotonic()
        for i in range(200):
            shown = i % 2 == 0
            if source == "stdin":
                # One command per read: the engine ignores a read that holds two.
                command(engine, "RequestShowGuiEvent" if shown else "RequestHideGuiEvent")
                time.sleep(0.003)
            else:
                client.send(2, protocol.event_request(
                    protocol.EVENT_SHOW_WINDOW if shown else protocol.EVENT_HIDE_WINDOW))
        # The last request stands alone and asks to show: once the window has stopped changing,
        # the engine has read the burst (a late read that took two commands would take neither).
        settled = None
        for _ in range(30):
            settled, before = window_lines(engine), settled
            if settled == before:
                break
            time.sleep(1.0)
        if source == "stdin":
            command(engine, "RequestShowGuiEvent")
        else:
            client.send(2, protocol.event_request(protocol.EVENT_SHOW_WINDOW))
        client.assert_alive(moment)

        # The window is mapped a moment before its lines are written.
        wait_for(lambda: window_lines(engine)[-1] in (SHOWN, SKIP), 30, what="the window's lines")
        wait_for(lambda: len(x_display.windows(TITLE, visible=False)) == 1, 10, what="one window")
        lines = window_lines(engine)
        created = lines.count("1")
        print(f"\n{source}: 201 requests, {created} windows made, longest gap between capture "
              f"messages {client.longest_gap(moment) * 1e3:.0f} ms")
        # The window followed as far as it could and never fell behind by more than one change.
        assert 1 <= created <= 20, lines
        assert lines.count("0") == 0, lines
        client.close()
        assert engine.exit() == 0
    finally:
        client.close()


def test_a_server_that_stops_answering_holds_up_neither_the_loop_nor_the_exit(jack_server, engine_on, x_display):
    """A stopped server stands in for a forwarded display whose network dropped: requests to it
    never return."""
    engine = engine_on(jack_server, display=x_display.name)
    client = RecordingClient(engine.port)
    try:
        wait_for(lambda: len(client.captures) > 10, 20, what="the capture stream")
        lines = [HIDDEN]
        show(engine, lines, x_display)
        moment = time.monotonic()
        x_display.process.send_signal(signal.SIGSTOP)
        try:
            client.assert_alive(moment)
            # Requests while the window hangs are taken and answered once it can follow.
            command(engine, "RequestHideGuiEvent")
            command(engine, "RequestShowGuiEvent")
            client.assert_alive(time.monotonic())
            print(f"\nserver stopped: longest gap between capture messages {client.longest_gap(moment) * 1e3:.0f} ms")
            client.close()
            moment = time.monotonic()
            assert engine.exit() == 0
            took = time.monotonic() - moment
            print(f"server stopped: the engine ended after {took * 1e3:.0f} ms")
            assert took < 5.0
            assert window_lines(engine)[-1] == HIDDEN
        finally:
            x_display.process.send_signal(signal.SIGCONT)
    finally:
        client.close()


@pytest.mark.parametrize("how, code, hide_first", [("RequestExitEvent", 0, False), ("SIGTERM", signal.SIGTERM, False),
                                                   ("RequestExitEvent", 0, True)],
                         ids=["RequestExitEvent", "SIGTERM", "a hide first"])
def test_a_show_waiting_on_a_stopped_server_holds_up_no_exit(jack_server, engine_on, x_display, how, code, hide_first):
    """A show request while the server does not answer leaves the window's connection waiting in
    its set-up; an exit request or a termination signal still ends the engine at once, and a
    hide request calls the show off and is answered."""
    engine = engine_on(jack_server, display=x_display.name)
    wait_lines(engine, [HIDDEN])
    x_display.process.send_signal(signal.SIGSTOP)
    try:
        lines = [HIDDEN]
        command(engine, "RequestShowGuiEvent")
        time.sleep(1.0)
        if hide_first:
            command(engine, "RequestHideGuiEvent")
            lines.append(HIDDEN)
            wait_lines(engine, lines)
            command(engine, "RequestShowGuiEvent")
            time.sleep(1.0)
        moment = time.monotonic()
        if how == "SIGTERM":
            engine.process.send_signal(signal.SIGTERM)
        else:
            command(engine, how)
        assert engine.wait_exit(30) == code
        took = time.monotonic() - moment
        print(f"\n{how} with a show waiting on a stopped server: the engine ended after {took * 1e3:.0f} ms")
        assert took < 5.0
        assert window_lines(engine) == lines + [HIDDEN]
    finally:
        x_display.process.send_signal(signal.SIGCONT)
