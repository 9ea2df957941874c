# SPDX-License-Identifier: GPL-3.0-or-later
"""The audio service inside the real brisant on a JACK dummy server: the stored profile, its
fallbacks, and a shutdown that survives the audio server dying under the stream."""
import asyncio
import json
import os
import signal
import time

import pytest

from brisant_client import EngineConnection
from jack_server import JackTestClient, jack_available, jack_server, jack_server_factory  # noqa: F401
from ws_engine import LOST, NORMAL, engine_on, wait_status  # noqa: F401

pytestmark = pytest.mark.skipif(not jack_available(), reason="jackd or jack-test-client missing")

JACK_API = "JACK Audio Connection Kit"


def stored_audio(engine):
    return json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))["Audio"]


def test_default_profile_is_built_from_the_jack_system_device_and_stored(jack_server, engine_on, tmp_path):
    engine = engine_on(jack_server)
    assert engine.wait_log("Using config profile...")
    # The stream is up when its ports are: the client connects to them.
    with JackTestClient(jack_server, tmp_path, records=["out_0", "out_1"]) as client:
        client.wait_connected()
    assert engine.exit() == 0
    audio = stored_audio(engine)
    assert sorted(audio) == sorted([
        "sampleRate", "framesPerBuffer", "hostApiType", "hostApiName", "inputDevice",
        "inputDeviceName", "inputChannelCount", "inputSampleFormat", "inputSuggestedLatency",
        "inputChannelIndex", "outputDevice", "outputDeviceName", "outputChannelCount",
        "outputSampleFormat", "outputSuggestedLatency", "playbackLatencySecond"])
    assert (audio["hostApiName"], audio["hostApiType"]) == (JACK_API, 12)
    assert (audio["sampleRate"], audio["framesPerBuffer"]) == (44100, 512)
    assert (audio["inputChannelCount"], audio["outputChannelCount"]) == (1, 2)
    assert audio["inputDevice"] >= 0 and audio["inputDevice"] == audio["outputDevice"]


def test_stored_device_names_find_the_devices_again(jack_server, engine_on, tmp_path):
    first = engine_on(jack_server)
    assert first.wait_log("Using config profile...")
    assert first.exit() == 0
    audio = stored_audio(first)
    system = audio["inputDevice"]
    moved = {**audio, "inputDevice": system + 40, "outputDevice": system + 41,
             "inputDeviceName": "system", "outputDeviceName": "system"}

    engine = engine_on(jack_server, {"Audio": moved})
    assert engine.wait_log("Using config profile...")
    with JackTestClient(jack_server, tmp_path, records=["out_0"]) as client:
        client.wait_connected()
    assert engine.exit() == 0
    stored = stored_audio(engine)
    assert (stored["inputDevice"], stored["outputDevice"]) == (system, system)


@pytest.mark.parametrize("section", [{"sampleRate": "fast"}, 7])
def test_malformed_section_falls_back_and_is_rewritten(jack_server, engine_on, section):
    engine = engine_on(jack_server, {"Audio": section})
    assert engine.wait_log("Fail to load config: ")
    assert engine.wait_log("Using default profile...")
    assert engine.exit() == 0
    audio = stored_audio(engine)
    assert audio["sampleRate"] == 44100 and audio["hostApiName"] == JACK_API


def test_stored_rate_the_server_refuses_leaves_a_running_engine(jack_server, engine_on):
    engine = engine_on(jack_server, {"Audio": {"sampleRate": 48000, "inputDeviceName": "system",
                                               "inputChannelCount": 1,
                                               "outputDeviceName": "system",
                                               "outputChannelCount": 2}})
    assert engine.wait_log("Using config profile...")
    time.sleep(0.5)
    assert engine.returncode is None
    assert engine.exit() == 0


def test_shutdown_is_bounded_when_the_server_dies_under_the_stream(jack_server_factory, engine_on, tmp_path):
    server = jack_server_factory(rate=44100)
    engine = engine_on(server)
    assert engine.wait_log("Using config profile...")
    with JackTestClient(server, tmp_path, records=["out_0"]) as client:
        client.wait_connected()
    server.stop()
    assert engine.exit(timeout=90) == 0
    # The JACK backend lets go of a stream whose server shut down without calling into it.
    assert "The audio stream did not stop within" not in engine.log()


def test_a_frozen_server_is_reported_survived_and_not_waited_for_at_exit(jack_server_factory, engine_on):
    """SIGSTOP holds every request to the server: the stream's callbacks stop, which the engine
    reports within 2 s; after SIGCONT the stream comes back by itself. Frozen again, the server
    holds nothing of the engine's exit."""
    server = jack_server_factory(rate=44100)
    engine = engine_on(server)
    pid = server.process.pid

    async def check():
        async with await EngineConnection.open(engine.port) as connection:
            await wait_status(connection, NORMAL, 20)
            # The stream delivers (until its first callback the engine gives it 5 s).
            async for capture in connection.captures():
                if capture.frames > 0:
                    break
            stopped = time.monotonic()
            os.kill(pid, signal.SIGSTOP)
            await wait_status(connection, LOST, 10)
            reported = time.monotonic() - stopped
            await asyncio.sleep(max(0.0, 5.0 - (time.monotonic() - stopped)))
            os.kill(pid, signal.SIGCONT)
            audio = await wait_status(connection, NORMAL, 30)
            os.kill(pid, signal.SIGSTOP)
            await wait_status(connection, LOST, 10)
            return reported, audio

    try:
        reported, audio = asyncio.run(check())
        exiting = time.monotonic()
        assert engine.exit() == 0
        exit_seconds = time.monotonic() - exiting
    finally:
        os.kill(pid, signal.SIGCONT)
    print(f"lost reported after {reported:.2f} s, exit took {exit_seconds:.2f} s")
    assert reported <= 2.0
    assert audio["hostapiName"] == JACK_API
    assert engine.log_count("The audio stream is back") == 1
    assert exit_seconds < 2.0


def test_a_stored_portaudio_jack_profile_opens_on_the_jack_backend(jack_server, engine_on, tmp_path):
    """A profile stored by PortAudio's JACK host API (its device indices counted after ALSA's and
    OSS's) is found by its names on the engine's own JACK backend, and stays as it was stored."""
    stored = {"hostApiType": 12, "hostApiName": JACK_API, "sampleRate": 44100, "framesPerBuffer": 512,
              "inputDevice": 7, "inputDeviceName": "system", "inputChannelCount": 1, "inputSampleFormat": 1,
              "inputSuggestedLatency": 0.011609977324263039, "inputChannelIndex": 0,
              "outputDevice": 7, "outputDeviceName": "system", "outputChannelCount": 2, "outputSampleFormat": 1,
              "outputSuggestedLatency": 0.011609977324263039, "playbackLatencySecond": 0.06}
    engine = engine_on(jack_server, {"Audio": stored})
    with JackTestClient(jack_server, tmp_path, records=["out_0", "out_1"]) as client:
        client.wait_connected()

    async def status():
        async with await EngineConnection.open(engine.port) as connection:
            return await wait_status(connection, NORMAL, 20)

    audio = asyncio.run(status())
    assert (audio["hostapiName"], audio["inputDeviceName"], audio["outputDeviceName"]) == (JACK_API, "system", "system")
    assert engine.exit() == 0
    again = stored_audio(engine)
    assert {key: again[key] for key in ("hostApiType", "hostApiName", "inputDeviceName", "outputDeviceName")} == \
        {key: stored[key] for key in ("hostApiType", "hostApiName", "inputDeviceName", "outputDeviceName")}
