# SPDX-License-Identifier: GPL-3.0-or-later
"""The engine's WebSocket server: the port line, the one-client policy with its 503 close, and the
self-termination countdown."""
import asyncio
import time

import pytest
import websockets

from brisant_client import protocol
from ws_engine import Engine, RawClient, parse_capture, wait_for

COUNTDOWN = "suiciding counting down ..."
SUICIDE = "suiciding ..."
EXIT = protocol.event_request(protocol.EVENT_EXIT)


def engine_env(home, should_suicide=None):
    env = {"HOME": str(home), "JACK_NO_START_SERVER": "1"}
    if should_suicide is not None:
        env["SHOULD_SUICIDE"] = should_suicide
    return env


@pytest.fixture(autouse=True)
def no_inherited_suicide_setting(monkeypatch):
    monkeypatch.delenv("SHOULD_SUICIDE", raising=False)


async def receive_capture(ws, count=1):
    for _ in range(count):
        message = await asyncio.wait_for(ws.recv(), 10)
        assert isinstance(message, bytes)
        assert parse_capture(message)[0]["type"] == 0


def test_one_client_policy_and_countdown(tmp_path, home):
    with Engine(tmp_path, engine_env(home)) as engine:
        lines = engine.lines()
        assert lines[:2] == [COUNTDOWN, f'{{ "port": {engine.port} }}']

        async def scenario():
            uri = f"ws://127.0.0.1:{engine.port}/any"
            async with websockets.connect(uri, compression=None, max_size=None) as first:
                await receive_capture(first)
                engine.wait_log("Connection open")

                extra = RawClient(engine.port)
                assert extra.upgrade().startswith("HTTP/1.1 101 ")
                opcode, payload, _ = extra.read_message()
                assert (opcode, payload) == (8, b"\x01\xf7Only 1 connection is supported.")
                extra.send_frame(8, payload[:2])
                extra.close()

                await receive_capture(first, 10)
                engine.wait_log("Connection closed, code: 503, reason: Only 1 connection is supported.")
                assert engine.log_count("Extra connection rejected") == 1
                assert engine.lines().count(COUNTDOWN) == 1, "the rejected close leaves the countdown alone"

            wait_for(lambda: engine.lines().count(COUNTDOWN) == 2, what="the countdown restarting")
            engine.wait_log("Connection closed, code: 1000, reason: ")

            async with websockets.connect(uri, compression=None, max_size=None) as again:
                await receive_capture(again, 3)
                await again.send(EXIT)
                await again.wait_closed()

        asyncio.run(scenario())
        assert engine.wait_exit() == 0
        assert engine.log_count("Connection open") == 2
        assert SUICIDE not in engine.lines()


def test_countdown_off_when_should_suicide_is_false(tmp_path, home):
    with Engine(tmp_path, engine_env(home, "False")) as engine:
        async def connect_and_leave():
            async with websockets.connect(f"ws://127.0.0.1:{engine.port}", compression=None) as ws:
                await receive_capture(ws)

        asyncio.run(connect_and_leave())
        engine.wait_log("Connection closed, code: 1000")
        time.sleep(0.5)
        # Without a sound device the settings window tries to open; its lines are not the server's.
        window = ("1", "0", '{ "event": "shown" }', '{ "event": "hidden" }', "font loaded from ", "-- failed to createdevice: ",
                  "Failed to create d3d device: ")
        assert [line for line in engine.lines() if not line.startswith(window)] == [f'{{ "port": {engine.port} }}']
        assert engine.returncode is None


def test_engine_without_client_aborts_after_sixty_seconds(tmp_path, home):
    started = time.monotonic()
    with Engine(tmp_path, engine_env(home, "yes")) as engine:
        returncode = engine.wait_exit(timeout=120)
        elapsed = time.monotonic() - started
        lines = engine.lines()
    assert lines[0] == COUNTDOWN
    assert lines[-1] == SUICIDE
    assert returncode < 0, "aborted, not an orderly exit"
    assert elapsed >= 59
