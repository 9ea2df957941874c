# SPDX-License-Identifier: GPL-3.0-or-later
"""Devices that come and go on a sound server reach the client as the "changed" message (type 7):
a node of a PipeWire server, a client with audio ports on a JACK server, and a server that comes
up after the engine. The engine's own stream is no device change."""
import asyncio
import subprocess
import time
import uuid

import pytest

from brisant_client import EngineConnection, protocol
from jack_server import _stop, jack_available, jack_server, jack_server_factory  # noqa: F401
from pipewire_server import pipewire_available, pipewire_module_server, pipewire_server  # noqa: F401
from ws_engine import engine_on  # noqa: F401

NORMAL = "音频流正常，1声道输入，2声道输出"
# A report may come a little after the device: PipeWire and JACK tell their clients in turn.
WITHIN = 1.5


async def device_changes(connection, seconds):
    """The type-7 documents received within the given time (everything else is skipped)."""
    found = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            message = await connection.receive(timeout=left)
        except Exception:  # nothing more came in time
            break
        if isinstance(message, protocol.JsonMessage) and message.header.type == protocol.DEVICES_CHANGED:
            found.append(message.document)
    return found


async def settled(connection):
    """Waits until the stream runs and nothing is reported any more (start-up settles)."""
    await connection.wait_for(lambda m: isinstance(m, protocol.CaptureMessage), 20, "a capture message")
    while await device_changes(connection, 1.0):
        pass


def start_process(args, env):
    return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def comes_and_goes(engine, args, env):
    """(the type-7 documents after a device's process started, after it ended), the second past
    the 500 ms report window."""
    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            await settled(connection)
            device = start_process(args, env)
            try:
                came = await device_changes(connection, WITHIN)
                await asyncio.sleep(0.6)
            finally:
                _stop(device)
            went = await device_changes(connection, WITHIN)
            return came, went

    return asyncio.run(check())


@pytest.mark.skipif(not pipewire_available(), reason="PipeWire, WirePlumber or dbus-daemon missing")
@pytest.mark.parametrize("route", ["alsa", "jack"])
def test_a_pipewire_node_that_comes_and_goes_is_reported(pipewire_server, home, engine_on, route):
    engine = engine_on(pipewire_server.route(route))
    name = f"brisant-extra-{uuid.uuid4().hex[:6]}"
    # A virtual sink of its own, as a USB headset or a Bluetooth device would come.
    came, went = comes_and_goes(engine, ["pw-loopback", "-n", name, "--capture-props",
                                         f"media.class=Audio/Sink node.name={name} node.description=Extra"],
                                pipewire_server._server_env())
    # On PipeWire's JACK route both watches see the node; a slow second one may be a report of its own.
    assert came and all(document == {"status": "changed"} for document in came)
    assert went and all(document == {"status": "changed"} for document in went)
    assert " Device(Extra):  -->Added device" in "\n".join(engine.lines())
    assert " Device(Extra):  -->Removed device" in "\n".join(engine.lines())


@pytest.mark.skipif(not jack_available(), reason="jackd or the JACK test client missing")
def test_a_jack_client_with_audio_ports_that_comes_and_goes_is_reported(jack_server, engine_on):
    engine = engine_on(jack_server)
    name = f"brisant-metro-{uuid.uuid4().hex[:6]}"
    came, went = comes_and_goes(engine, ["jack_metro", "-n", name, "-b", "120"], jack_server.client_env())
    assert came == [{"status": "changed"}]
    assert went == [{"status": "changed"}]
    assert f" Device({name}):  -->Added device" in "\n".join(engine.lines())


@pytest.mark.skipif(not pipewire_available(), reason="PipeWire, WirePlumber or dbus-daemon missing")
def test_a_server_that_comes_up_after_the_engine_is_reported(pipewire_server, home, engine_on):
    pipewire_server.stop()
    engine = engine_on(pipewire_server.route("alsa"))

    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            assert await device_changes(connection, 1.0) == []
            pipewire_server.start()
            return await device_changes(connection, 5.0)

    came = asyncio.run(check())
    assert {"status": "changed"} in came
    assert "Watching the PipeWire server's audio devices" in engine.log()
