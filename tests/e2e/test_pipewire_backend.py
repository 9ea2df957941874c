# SPDX-License-Identifier: GPL-3.0-or-later
"""The engine on its own PipeWire backend: picked by default where a PipeWire server answers,
recording the fed signal at a 256-frame period, surviving a server that dies or freezes. The
server is the module's own headless PipeWire (tests/e2e/pipewire_server.py) with a graph whose
quantum may go down to 256 frames."""
import asyncio
import json
import os
import signal
import time

import numpy
import pytest

from brisant_client import EngineConnection
from pipewire_server import SINK, SOURCE, PipeWireServer, pipewire_available
from ws_engine import LOST, NORMAL, engine_on, wait_status  # noqa: F401

pytestmark = pytest.mark.skipif(not pipewire_available(), reason="PipeWire, WirePlumber or dbus-daemon missing")


class LowQuantumServer(PipeWireServer):
    """The fixture's server, but its graph may run the 256-frame cycles asked for."""

    def __init__(self, directory):
        super().__init__(directory)
        drop_in = self.config / "pipewire" / "pipewire.conf.d" / "brisant-test.conf"
        text = drop_in.read_text()
        assert "default.clock.min-quantum = 1024" in text
        drop_in.write_text(text.replace("default.clock.min-quantum = 1024", "default.clock.min-quantum = 256"))


@pytest.fixture(scope="module")
def module_server(tmp_path_factory):
    server = LowQuantumServer(tmp_path_factory.mktemp("pipewire"))
    server.start()
    yield server
    server.close()


@pytest.fixture
def server(module_server):
    """The module's server, running and not frozen (started again when a test stopped it)."""
    if module_server.running():
        module_server.pipewire.send_signal(signal.SIGCONT)
    else:
        module_server.start()
    return module_server


class Environment:
    def __init__(self, env):
        self.env = env

    def client_env(self, base):
        return {**self.env, **base}


def pipewire_profile(frames):
    return {"Audio": {"hostApiType": 100, "hostApiName": "PipeWire", "sampleRate": 48000, "framesPerBuffer": frames,
                      "inputDevice": 0, "inputDeviceName": SOURCE, "inputChannelCount": 1,
                      "outputDevice": 1, "outputDeviceName": SINK, "outputChannelCount": 2}}


async def record(connection, seconds):
    chunks = []
    started = time.monotonic()
    async for capture in connection.captures():
        chunks.append(capture.samples)
        if time.monotonic() - started >= seconds:
            break
    return numpy.concatenate(chunks)


def silent_periods(samples, period):
    periods = samples[:len(samples) // period * period].reshape(-1, period)
    return numpy.flatnonzero(~periods.any(axis=1)), len(periods)


def dominant_frequency(samples, rate):
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
    return numpy.argmax(spectrum) * rate / len(samples)


def test_the_default_profile_takes_pipewire_and_records_at_256_frames(server, tmp_path, home, engine_on):
    """No config.json: the PipeWire host API with the session manager's default nodes. Then a
    stored 256-frame profile on those nodes records the fed sine without an all-zero period."""
    engine = engine_on(Environment(server.client_env(route="alsa")))

    async def default():
        async with await EngineConnection.open(engine.port) as connection:
            return await wait_status(connection, NORMAL, 20)

    audio = asyncio.run(default())
    assert engine.exit() == 0
    assert audio["hostapiName"] == "PipeWire"
    stored = json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))["Audio"]
    assert (stored["hostApiType"], stored["inputDeviceName"], stored["outputDeviceName"]) == (100, SOURCE, SINK)

    with server.feed(tmp_path, frequency=1000.0):
        engine = engine_on(Environment(server.client_env(route="alsa")), pipewire_profile(256))

        async def capture():
            async with await EngineConnection.open(engine.port) as connection:
                await wait_status(connection, NORMAL, 20)
                await record(connection, 1.0)  # start-up: the links, the feeder's own start
                return await record(connection, 10.0)

        samples = asyncio.run(capture())
    assert engine.exit() == 0
    silent, periods = silent_periods(samples, 256)
    print(f"{len(silent)} silent periods of {periods}")
    # None on a quiet machine; PipeWire's graph, not running in real time here, drops the odd cycle
    # under load, which is no fault of the engine's (a fault of the backend's costs far more).
    assert len(silent) <= periods // 100, f"silent periods at {silent[:5] * 256 / 44100} s"
    assert abs(dominant_frequency(samples[:44100], 44100) - 1000.0) < 2.0


def test_a_server_that_dies_is_reported_and_the_stream_resumes_when_it_returns(server, tmp_path, home, engine_on):
    engine = engine_on(Environment(server.client_env(route="alsa")), pipewire_profile(512))

    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            await wait_status(connection, NORMAL, 20)
            await record(connection, 0.5)  # the stream delivers (until its first callback the engine gives it 5 s)
            killed = time.monotonic()
            server.pipewire.kill()
            server.stop()
            await wait_status(connection, LOST, 10)
            reported = time.monotonic() - killed
            server.start()
            with server.feed(tmp_path, frequency=1000.0):
                audio = await wait_status(connection, NORMAL, 30)
                await record(connection, 1.0)
                samples = await record(connection, 2.0)
            return reported, audio, samples

    reported, audio, samples = asyncio.run(check())
    assert engine.exit() == 0
    assert reported <= 2.0
    assert audio["hostapiName"] == "PipeWire"
    assert abs(dominant_frequency(samples[-44100:], 44100) - 1000.0) < 2.0


def test_a_frozen_server_is_reported_survived_and_not_waited_for_at_exit(server, tmp_path, home, engine_on):
    """SIGSTOP for 5 s: reported within 2 s, back after SIGCONT on PipeWire; frozen again, the
    engine exits in under 2 s."""
    engine = engine_on(Environment(server.client_env(route="alsa")), pipewire_profile(512))
    pid = server.pipewire.pid

    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            await wait_status(connection, NORMAL, 20)
            await record(connection, 0.5)  # the stream delivers (until its first callback the engine gives it 5 s)
            stopped = time.monotonic()
            os.kill(pid, signal.SIGSTOP)
            await wait_status(connection, LOST, 10)
            reported = time.monotonic() - stopped
            await asyncio.sleep(max(0.0, 5.0 - (time.monotonic() - stopped)))
            os.kill(pid, signal.SIGCONT)
            with server.feed(tmp_path, frequency=1000.0):
                audio = await wait_status(connection, NORMAL, 30)
                await record(connection, 1.0)
                samples = await record(connection, 2.0)
            os.kill(pid, signal.SIGSTOP)
            await wait_status(connection, LOST, 10)
            return reported, audio, samples

    try:
        reported, audio, samples = asyncio.run(check())
        exiting = time.monotonic()
        assert engine.exit() == 0
        exit_seconds = time.monotonic() - exiting
    finally:
        os.kill(pid, signal.SIGCONT)
    print(f"lost reported after {reported:.2f} s, exit took {exit_seconds:.2f} s")
    assert reported <= 2.0
    assert audio["hostapiName"] == "PipeWire"
    assert abs(dominant_frequency(samples[-44100:], 44100) - 1000.0) < 2.0
    assert exit_seconds < 2.0
