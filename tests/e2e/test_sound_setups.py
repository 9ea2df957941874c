# SPDX-License-Identifier: GPL-3.0-or-later
"""The engine on the audio stacks users have: a PipeWire desktop (the engine's PipeWire backend, and
PipeWire's JACK route), a sound server that comes up after the engine or dies under it, and a
machine with neither card nor server. PipeWire runs headless and private to this module (tests/e2e/pipewire_server.py)."""
import asyncio
import json
import subprocess
import time

import numpy
import pytest

from brisant_client import EngineConnection, protocol
from conftest import BIN
from pipewire_server import SINK, SOURCE, PipeWireServer, pipewire_available, pipewire_module_server, pipewire_server  # noqa: F401
from ws_engine import engine_on  # noqa: F401

pytestmark = pytest.mark.skipif(not pipewire_available(), reason="PipeWire, WirePlumber or dbus-daemon missing")

JACK_API = "JACK Audio Connection Kit"
NORMAL = "音频流正常，1声道输入，2声道输出"
LOST = "音频流中断，音频设备或音频服务无响应，正在尝试重新打开"
PERIOD = 512


class Environment:
    """A client environment made up front, as engine_on asks a server for it."""

    def __init__(self, env):
        self.env = env

    def client_env(self, base):
        return {**self.env, **base}


async def status(connection):
    return (await connection.query_status())[1]


async def wait_status(connection, predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        audio = await status(connection)
        if predicate(audio):
            return audio
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s; last status {audio}")
        await asyncio.sleep(0.2)


async def record(connection, seconds):
    """(samples, wall seconds from the first message to the last) of the capture stream."""
    chunks, first, last = [], None, None
    async for capture in connection.captures():
        now = time.monotonic()
        if first is None:
            first = now  # the frames of the first message were captured before it: not counted
        else:
            chunks.append(capture.samples)
            last = now
        if last is not None and last - first >= seconds:
            break
    return numpy.concatenate(chunks), last - first


def dominant_frequency(samples, rate):
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
    return numpy.argmax(spectrum) * rate / len(samples)


def run(coroutine):
    return asyncio.run(coroutine)


def jack_profile(names, rate, index=0):
    """A stored profile on a JACK host API with the (input, output) device names and indices."""
    return {"Audio": {"hostApiType": 12, "hostApiName": JACK_API, "sampleRate": rate, "framesPerBuffer": 512,
                      "inputDevice": index, "inputDeviceName": names[0], "inputChannelCount": 1,
                      "outputDevice": index, "outputDeviceName": names[1], "outputChannelCount": 2}}


def test_the_default_route_records_the_fed_signal_without_gaps(pipewire_server, tmp_path, home, engine_on):
    """A new user's PipeWire desktop: the default profile takes the PipeWire backend with the
    session manager's default nodes (ALSA's "default", which leads to the same server, is not
    offered beside it); the recording has no gaps to speak of, and the frames keep pace with the
    wall clock."""
    with pipewire_server.feed(tmp_path, frequency=1000.0):
        engine = engine_on(Environment(pipewire_server.client_env(route="alsa")))

        async def check():
            async with await EngineConnection.open(engine.port) as connection:
                audio = await wait_status(connection, lambda a: a["status"] == NORMAL, 20, "running stream")
                assert (audio["hostapiName"], audio["inputDeviceName"]) == ("PipeWire", SOURCE)
                return await record(connection, 20.0)

        samples, wall = run(check())
    assert engine.exit() == 0
    stored = json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))["Audio"]
    assert (stored["inputDeviceName"], stored["outputDeviceName"]) == (SOURCE, SINK)

    settled = samples[44100 // 2:]
    periods = settled[:len(settled) // PERIOD * PERIOD].reshape(-1, PERIOD)
    silent = numpy.flatnonzero(~periods.any(axis=1))
    # It keeps every period on a quiet machine; at a load average of 15-20 PipeWire itself (not
    # running in real time here) drops periods too (up to 6 % on its ALSA route while the unit
    # tests ran beside it), so those are tolerated rather than asserting that no xrun ever happens.
    print(f"{len(silent)} silent periods of {len(periods)}")
    assert len(silent) <= 0.1 * len(periods), f"{len(silent)} silent periods, the first at {silent[:5] * PERIOD / 44100} s"
    assert abs(dominant_frequency(settled[:44100], 44100) - 1000.0) < 2.0
    # The frames keep pace with the wall clock. On the shared development machine PipeWire's ALSA
    # route delivered 0.5-7 % fewer frames than the wall clock at a load average of 7-20 (PipeWire's
    # graph, not running in real time here, falls behind under load), so the bound is loose: it
    # catches a stream that stalls, not a slow clock.
    assert abs(len(samples) / 44100 - wall) <= 0.1 * wall, (len(samples), wall)
    print(f"frames {len(samples)} in {wall:.3f} s: {100 * (len(samples) / 44100 / wall - 1):+.2f} %")


def test_playback_reaches_the_sinks_monitor(pipewire_server, tmp_path, home, engine_on):
    engine = engine_on(Environment(pipewire_server.client_env(route="alsa")))
    tone = (0.5 * numpy.sin(2 * numpy.pi * 440.0 * numpy.arange(44100 * 3) / 44100)).astype(numpy.float32)

    async def play():
        async with await EngineConnection.open(engine.port) as connection:
            await wait_status(connection, lambda a: a["status"] == NORMAL, 20, "running stream")
            with pipewire_server.record_sink(tmp_path) as recorder:
                await connection.send(protocol.upload(tone, 44100))
                await connection.send(protocol.play(0.0, 3.0))
                await asyncio.sleep(4.0)
            return recorder

    recorder = run(play())
    assert engine.exit() == 0
    left = recorder.samples[:, 0]
    loud = numpy.flatnonzero(numpy.abs(left) > 0.25)
    assert len(loud) > 0 and loud[-1] - loud[0] > 48000 * 2.5, "the chunk did not reach the sink"
    played = left[loud[0]:loud[0] + 48000 * 2]
    assert abs(dominant_frequency(played, 48000) - 440.0) < 2.0
    assert 0.45 < numpy.max(numpy.abs(played)) < 0.55


@pytest.mark.parametrize("names", [("system", "system"), ("Brisant Test Source", "Brisant Test Sink")],
                         ids=["stored-on-jackd", "stored-on-pipewire"])
def test_a_stored_44100_hz_jack_profile_opens_on_pipewires_jack(pipewire_server, tmp_path, home, names, engine_on):
    """PipeWire's graph runs at 48000 Hz and its JACK clients cannot choose: the stream opens at the
    server's rate. A profile from a real JACK server names "system", which PipeWire does not have:
    the JACK route's default devices stand in, not whatever device took the stored index."""
    config = jack_profile(names, 44100, index=3)
    with pipewire_server.feed(tmp_path, frequency=1000.0):
        engine = engine_on(Environment(pipewire_server.client_env(route="jack")), config)

        async def check():
            async with await EngineConnection.open(engine.port) as connection:
                audio = await wait_status(connection, lambda a: a["status"] == NORMAL, 20, "running stream")
                assert (audio["hostapiName"], audio["sampleRate"]) == (JACK_API, 48000.0)
                samples, _ = await record(connection, 3.0)
                return samples

        samples = run(check())
    assert engine.exit() == 0
    assert engine.log_count("The JACK server runs at 48000 Hz, not at the profile's 44100 Hz") == 1
    stored = json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))["Audio"]
    assert stored["sampleRate"] == 44100 and stored["inputDeviceName"] == names[0]
    if names[0] == "Brisant Test Source":  # the stored source is fed; a stand-in may be another node
        assert abs(dominant_frequency(samples[-44100:], 44100) - 1000.0) < 2.0


def test_an_engine_started_before_the_server_records_once_it_is_up(pipewire_server, tmp_path, home, engine_on):
    """A login race: no device at start, nothing stored, and once the server is up the engine finds
    it by itself and stores what it found."""
    pipewire_server.stop()
    engine = engine_on(Environment(pipewire_server.client_env(route="alsa")))

    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            assert (await status(connection))["status"] != NORMAL
            assert not (engine.runtime / "config.json").exists() or "Audio" not in json.loads(
                (engine.runtime / "config.json").read_text(encoding="utf-8"))
            pipewire_server.start()
            with pipewire_server.feed(tmp_path, frequency=1000.0):
                await wait_status(connection, lambda a: a["status"] == NORMAL, 20, "stream once the server is up")
                samples, _ = await record(connection, 2.0)
        return samples

    samples = run(check())
    assert abs(dominant_frequency(samples[-44100:], 44100) - 1000.0) < 2.0
    assert engine.exit() == 0
    stored = json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))["Audio"]
    assert (stored["hostApiName"], stored["inputDeviceName"]) == ("PipeWire", SOURCE)


@pytest.mark.parametrize("route", ["alsa", "jack"], ids=["pipewire-backend", "pipewire-jack"])
def test_a_server_that_dies_is_reported_and_the_stream_resumes_when_it_returns(pipewire_server, tmp_path, home,
                                                                                route, engine_on):
    """The stream stops delivering callbacks: within 2 s the status says so and capture messages
    stop (a client recording for N seconds hears that nothing comes instead of counting empty
    ticks). When the server comes back the engine opens the stream again by itself and records
    the fed signal; shutting down afterwards is as quick as ever."""
    config = jack_profile(("Brisant Test Source", "Brisant Test Sink"), 48000) if route == "jack" else None
    engine = engine_on(Environment(pipewire_server.client_env(route=route)), config)

    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            await wait_status(connection, lambda a: a["status"] == NORMAL, 20, "running stream")
            await record(connection, 1.0)  # the stream runs
            killed = time.monotonic()
            pipewire_server.stop()
            await wait_status(connection, lambda a: a["status"] == LOST, 10.0, "lost status")
            reported = time.monotonic() - killed
            # Audio captured before the loss may still trail the status (a backend that hears of
            # the loss at once reports it before the ring's last block goes out): that is the
            # recording, not an empty tick. What was sent by then is read and set aside.
            await asyncio.sleep(0.5)
            drained = time.monotonic() + 1.0
            while time.monotonic() < drained and await connection.receive(timeout=0.1) is not None:
                pass
            empty = []
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                try:
                    message = await connection.receive(timeout=0.5)
                except Exception:  # nothing came: what a stopped stream should look like
                    continue
                if isinstance(message, protocol.CaptureMessage):
                    empty.append(message.frames)

            pipewire_server.start()
            with pipewire_server.feed(tmp_path, frequency=1000.0):
                audio = await wait_status(connection, lambda a: a["status"] == NORMAL, 30, "stream after the restart")
                samples, _ = await record(connection, 2.0)
            return reported, empty, audio, samples

    reported, captures, audio, samples = run(check())
    assert reported <= 2.0
    assert captures == [], f"capture messages after the loss: {captures[:10]}"
    assert audio["hostapiName"] == (JACK_API if route == "jack" else "PipeWire")
    assert abs(dominant_frequency(samples[-44100:], 44100) - 1000.0) < 2.0
    assert engine.log_count("The audio stream stopped delivering audio") == 1
    assert engine.log_count("The audio stream is back") == 1
    assert engine.log_count("did not stop within") == 0
    stopping = time.monotonic()
    assert engine.exit() == 0
    assert time.monotonic() - stopping < 10.0


def test_no_card_and_no_server_start_quietly_and_answer_status(tmp_path, home, engine_on):
    """Neither a card nor a sound server: the libraries' noise is counted, not printed."""
    empty = PipeWireServer(tmp_path / "no-server")  # its folders only: nothing runs there
    env = empty.client_env(route="alsa")
    env.update({"XDG_RUNTIME_DIR": str(empty.runtime)})
    engine = engine_on(Environment(env))

    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            return await status(connection)

    audio = run(check())
    assert audio["status"] == "音频流无效，输入输出设备均无效，无法启动音频流"
    assert engine.exit() == 0
    lines = (engine.runtime / "stderr.txt").read_text("utf-8", "replace").splitlines()
    foreign = [line for line in lines if not line.startswith("[") and not line.startswith("Init ")
               and not line.startswith("Listening on ipc://") and line != "Started!"]
    assert len(foreign) <= 3, foreign
    assert engine.log_count("The ALSA and JACK libraries printed") == 1
    assert "Audio" not in json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))


def test_portaudios_alsa_route_opens_and_closes_a_hundred_times_leaving_nothing_behind(pipewire_server, home):
    """ALSA's "default" on PipeWire through PortAudio: no thread, descriptor or memory stays
    behind a hundred open/close cycles (the unit test, run in this server's environment)."""
    binary = BIN / "brisant_audio_tests"
    env = pipewire_server.client_env(route="alsa")
    env["HOME"] = str(home)
    result = subprocess.run([str(binary), "--gtest_filter=BackendCycles.PortAudioAlsaLeavesNothingBehind"], env=env,
                            capture_output=True, text=True, timeout=600)
    print(result.stdout[-2000:])
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
    assert "[       OK ] BackendCycles.PortAudioAlsaLeavesNothingBehind" in result.stdout
