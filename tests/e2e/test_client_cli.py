# SPDX-License-Identifier: GPL-3.0-or-later
"""scripts/brisant-client against the real engine: recording a fed sine, sample-exact playback,
live streaming, processing through a slot, status, window, quit, and each error a user can meet
(as a message and a non-zero exit code, never a traceback)."""
import asyncio
import json
import os
import pathlib
import signal
import socket
import subprocess
import time

import numpy
import pytest
import soundfile

from brisant_client import EngineConnection
from conftest import BIN, PLUGINS, ROOT, ring_folder
from jack_server import JackTestClient, jack_available, jack_server, jack_server_factory  # noqa: F401
from nng_harness import describe_plugin
from ws_engine import Engine, trace_ring, wait_for
from x_display import x_display  # noqa: F401

CLIENT = ROOT / "scripts" / "brisant-client"
RATE = 44100
WINDOW_TITLE = "Olvanta: 音频控制面板"
needs_jack = pytest.mark.skipif(not jack_available(), reason="needs jackd and jack-test-client")


def client(port, *args, timeout=120):
    return subprocess.run([str(CLIENT), "--port", str(port), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout)


def assert_failed(result, *texts):
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    for text in texts:
        assert text in result.stderr


def wssink_records(home):
    """(timeRealStart, timeRealEnd, numFramesRecv, numFramesPut) of the live chunks received."""
    return trace_ring(ring_folder(home) / "com.quorvel.tarnel-debug-wssink", 32, "<qqQQ")


@pytest.fixture
def engine(tmp_path, home):
    """An engine without an audio device (nothing here needs one)."""
    with Engine(tmp_path, {"HOME": str(home), "SHOULD_SUICIDE": "no", "JACK_NO_START_SERVER": "1"}) as running:
        yield running


@pytest.fixture
def jack_engine(jack_server, tmp_path, home):
    with Engine(tmp_path, {**jack_server.env, "HOME": str(home), "SHOULD_SUICIDE": "no"}) as running:
        yield running


@needs_jack
def test_record_writes_the_fed_sine_with_the_exact_frame_count(jack_server, jack_engine, tmp_path):
    frequency, amplitude = 1000.0, 0.5
    with JackTestClient(jack_server, tmp_path, feeds={"in_0": f"sine:{frequency}:{amplitude}"}, seconds=120) as feeder:
        feeder.wait_connected()
        result = client(jack_engine.port, "record", tmp_path / "take.wav", "--seconds", 2.5)
    assert result.returncode == 0, result.stderr
    assert "recorded 110250 frames" in result.stderr
    samples, rate = soundfile.read(tmp_path / "take.wav", dtype="float32", always_2d=True)
    info = soundfile.info(tmp_path / "take.wav")
    assert (samples.shape, rate, info.subtype) == ((110250, 1), RATE, "FLOAT")
    take = samples[:, 0]
    # The whole take is the sine, every frame in place: x[n+1] + x[n-1] = 2 cos(w) x[n].
    w = 2 * numpy.pi * frequency / RATE
    residual = take[2:] + take[:-2] - 2 * numpy.cos(w) * take[1:-1]
    assert numpy.max(numpy.abs(residual)) < 0.01
    assert numpy.max(numpy.abs(take)) == pytest.approx(amplitude, rel=0.02)


@needs_jack
def test_record_reports_a_stretch_without_input_as_a_gap(jack_server, jack_engine, tmp_path):
    recording = subprocess.Popen([str(CLIENT), "--port", str(jack_engine.port), "record", str(tmp_path / "take.wav"),
                                  "--seconds", "5"], stderr=subprocess.PIPE, text=True)
    jack_engine.wait_log("Connection open")
    time.sleep(0.5)
    # The audio server stalls: the engine's capture ticks go on, empty.
    jack_server.process.send_signal(signal.SIGSTOP)
    time.sleep(2)
    jack_server.process.send_signal(signal.SIGCONT)
    assert recording.wait(60) == 3
    report = recording.stderr.read()
    assert "no input arrived for" in report and "recorded 220500 frames" in report and "1 gap" in report
    assert soundfile.info(tmp_path / "take.wav").frames == 220500


@needs_jack
def test_play_is_sample_exact_on_the_output_and_ctrl_c_stops_it(jack_server, jack_engine, tmp_path):
    rng = numpy.random.default_rng(3)
    # Never zero, so the first non-zero output sample is the first one played.
    chunk = (rng.uniform(0.05, 0.3, RATE) * rng.choice([-1, 1], RATE)).astype(numpy.float32)
    soundfile.write(tmp_path / "chunk.wav", chunk, RATE, subtype="FLOAT")
    with JackTestClient(jack_server, tmp_path, records=["out_0", "out_1"], seconds=120) as recorder:
        recorder.wait_connected()
        result = client(jack_engine.port, "play", tmp_path / "chunk.wav", "--start", 0.25, "--end", 0.75)
        assert result.returncode == 0, result.stderr
        assert "played 0.250 s to 0.750 s" in result.stderr

        long_file = tmp_path / "long.wav"
        soundfile.write(long_file, numpy.full(RATE * 30, 0.01, numpy.float32), RATE, subtype="FLOAT")
        playing = subprocess.Popen([str(CLIENT), "--port", str(jack_engine.port), "play", long_file],
                                   stderr=subprocess.PIPE, text=True)
        jack_engine.wait_log("onPlaybackPlay, -- startframe: 0, endframe: 1323000")
        time.sleep(0.5)
        playing.send_signal(signal.SIGINT)
        assert playing.wait(30) == 130
        assert "playback stopped" in playing.stderr.read()
        assert "onPlaybackStop, sec: -1" in jack_engine.log()
    for port in ("out_0", "out_1"):
        recording = recorder.recordings[port]
        first = int(numpy.flatnonzero(recording != 0)[0])
        numpy.testing.assert_array_equal(recording[first:first + RATE // 2], chunk[RATE // 4:RATE // 4 + RATE // 2])


@needs_jack
def test_stream_sends_the_file_at_44100_hz_paced_in_real_time(jack_engine, tmp_path, home):
    seconds = 2.0
    source_rate = 48000
    t = numpy.arange(int(source_rate * seconds)) / source_rate
    stereo = numpy.stack([0.5 * numpy.sin(2 * numpy.pi * 440 * t)] * 2, axis=1).astype(numpy.float32)
    soundfile.write(tmp_path / "tone.wav", stereo, source_rate, subtype="FLOAT")
    started = time.monotonic()
    result = client(jack_engine.port, "stream", tmp_path / "tone.wav")
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert "converting" in result.stderr and "from 48000 Hz to 44100 Hz" in result.stderr
    assert "streamed 88200 frames" in result.stderr
    records = wait_for(lambda: (lambda r: r if sum(x[2] for x in r) >= 88200 else None)(wssink_records(home)),
                       what="every streamed frame in the wssink ring")
    assert sum(record[2] for record in records) == 88200
    assert all(record[2] <= 882 for record in records), "20 ms chunks"
    assert records[0][3] > 0, "the engine accepts live chunks while its buffer has room"
    # Paced: the chunks are spread over the file's duration, less the client's small lead.
    span_ms = records[-1][0] - records[0][0]
    assert span_ms >= (seconds - 0.2) * 1000
    assert elapsed >= seconds


@needs_jack
def test_stream_is_heard_on_the_outputs_frame_for_frame(jack_server, jack_engine, tmp_path):
    rng = numpy.random.default_rng(11)
    frames = 3 * RATE
    # Never zero, and the channels differ: silence is a gap, a swapped or repeated frame shows.
    stereo = (rng.uniform(0.05, 0.5, (frames, 2)) * rng.choice([-1, 1], (frames, 2))).astype(numpy.float32)
    soundfile.write(tmp_path / "in.wav", stereo, RATE, subtype="FLOAT")
    with JackTestClient(jack_server, tmp_path, records=["out_0", "out_1"], seconds=120) as recorder:
        recorder.wait_connected()
        result = client(jack_engine.port, "stream", tmp_path / "in.wav")
        time.sleep(1.0)  # the prefill still buffered in the engine plays out
    assert result.returncode == 0, result.stderr
    assert "converting" not in result.stderr
    out = numpy.stack([recorder.recordings["out_0"], recorder.recordings["out_1"]], axis=1)
    # After the prefill, every frame of the file bit for bit, in order and once, and nothing else:
    # a chunk that a loaded machine sent late may leave a gap of silence, never a changed frame.
    numpy.testing.assert_array_equal(out[out.any(axis=1)], stereo)


def test_status_and_quit(engine):
    result = client(engine.port, "status")
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert set(document) == {"audio", "plugins"}
    assert {"status", "sampleRate", "hostapiName", "playbackChannelNumber"} <= set(document["audio"])
    assert document["plugins"] is None or isinstance(document["plugins"], dict)

    result = client(engine.port, "quit")
    assert result.returncode == 0, result.stderr
    assert "the engine is shutting down" in result.stderr
    assert engine.wait_exit() == 0


def test_window_hide_and_show_reach_the_settings_window(tmp_path, home, x_display):
    env = {"HOME": str(home), "SHOULD_SUICIDE": "no", "JACK_NO_START_SERVER": "1", "DISPLAY": x_display.name}
    with Engine(tmp_path, env) as engine:
        x_display.wait_window(WINDOW_TITLE)  # without an audio device the window shows at start
        assert client(engine.port, "window", "hide").returncode == 0
        wait_for(lambda: x_display.windows(WINDOW_TITLE) == [], what="the window hidden")
        assert client(engine.port, "window", "show").returncode == 0
        x_display.wait_window(WINDOW_TITLE)


def engines_on(runtime):
    """Processes whose command line names the runtime directory."""
    found = []
    for cmdline in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if str(runtime).encode() in cmdline.read_bytes():
                found.append(cmdline.parent.name)
        except OSError:
            pass
    return found


def test_launch_starts_an_engine_for_one_command_and_stops_it(tmp_path, home):
    runtime = tmp_path / "launched"
    env = {**os.environ, "HOME": str(home), "JACK_NO_START_SERVER": "1"}
    env.pop("SHOULD_SUICIDE", None)
    result = subprocess.run([str(CLIENT), "--runtime", str(runtime), "--launch", "status"], capture_output=True,
                            text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert "status" in json.loads(result.stdout)["audio"]
    assert "Listening on port" in (runtime / "log" / "tarnel_brisant").read_text()
    assert engines_on(runtime) == []


def test_process_into_an_empty_slot_fails_clearly(engine, tmp_path):
    soundfile.write(tmp_path / "in.wav", numpy.zeros((4410, 2), numpy.float32), RATE)
    started = time.monotonic()
    result = client(engine.port, "process", tmp_path / "in.wav", tmp_path / "out.wav", "--slot", 0, "--timeout", 2)
    assert time.monotonic() - started < 60
    # An engine with a plugin client reports the slot empty at once; without one the block is
    # never answered and the time-out says so.
    assert_failed(result, "slot 0")
    assert "slot 0 is empty" in result.stderr or "no answer from slot 0 within 2 s" in result.stderr
    assert not (tmp_path / "out.wav").exists()


def test_process_through_the_gain_plugin_is_input_times_gain(tmp_path, home):
    engine = Engine(tmp_path, {"HOME": str(home), "SHOULD_SUICIDE": "no", "JACK_NO_START_SERVER": "1"})
    gain = describe_plugin(BIN, PLUGINS / "BrisantGain.vst3")[0]
    config = {"PluginPanel": {"slots": {"0": {"tag": "PLUGIN", "rawXmlStr": gain}}}}
    (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
    samples = numpy.random.default_rng(5).uniform(-1, 1, (3 * RATE + 17, 2)).astype(numpy.float32)
    soundfile.write(tmp_path / "in.wav", samples, RATE, subtype="FLOAT")
    with engine:
        def slot_zero():
            plugins = json.loads(client(engine.port, "status").stdout)["plugins"]
            if plugins is None:
                return "no plugin client"
            return "loaded" if "0" in plugins else None

        if wait_for(slot_zero, timeout=60, interval=0.5, what="the gain plugin in slot 0") == "no plugin client":
            pytest.skip("this engine has no plugin client")
        whole = client(engine.port, "process", tmp_path / "in.wav", tmp_path / "out.wav", "--slot", 0)
        split = client(engine.port, "process", tmp_path / "in.wav", tmp_path / "split.wav", "--slot", 0,
                       "--block", RATE)
        empty = client(engine.port, "process", tmp_path / "in.wav", tmp_path / "never.wav", "--slot", 1)
    assert whole.returncode == 0, whole.stderr
    assert "warning" not in whole.stderr
    assert split.returncode == 0, split.stderr
    assert "goes in 4 blocks (--block 44100)" in split.stderr and "tails" in split.stderr
    for name in ("out.wav", "split.wav"):
        output, rate = soundfile.read(tmp_path / name, dtype="float32", always_2d=True)
        assert rate == RATE
        numpy.testing.assert_array_equal(output, samples * numpy.float32(0.5))
    assert_failed(empty, "slot 1 is empty")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_errors_are_messages_with_a_non_zero_exit_code(engine, tmp_path):
    (tmp_path / "text.wav").write_text("not audio")
    soundfile.write(tmp_path / "surround.wav", numpy.zeros((100, 3), numpy.float32), RATE)
    soundfile.write(tmp_path / "empty.wav", numpy.zeros((0, 1), numpy.float32), RATE)
    soundfile.write(tmp_path / "slow.wav", numpy.zeros((100, 1), numpy.float32), 4000)
    empty_runtime = tmp_path / "nothing"
    empty_runtime.mkdir()
    port = engine.port
    cases = [
        ([CLIENT, "--runtime", empty_runtime, "status"], ["engine not running", "names no port"]),
        ([CLIENT, "--port", free_port(), "status"], ["connection refused"]),
        ([CLIENT, "--port", port, "play", tmp_path / "missing.wav"], ["cannot read", "no such file"]),
        ([CLIENT, "--port", port, "play", tmp_path / "text.wav"], ["cannot read", "Format not recognised"]),
        ([CLIENT, "--port", port, "stream", tmp_path / "surround.wav"], ["has 3 channels"]),
        ([CLIENT, "--port", port, "play", tmp_path / "empty.wav"], ["holds no audio frames"]),
        ([CLIENT, "--port", port, "play", tmp_path / "slow.wav"], ["sample rate of 4000 Hz", "takes 8000 to 384000 Hz"]),
        ([CLIENT, "--port", port, "record", tmp_path / "take.xyz", "--seconds", 1], ["unknown file type"]),
        ([CLIENT, "--port", port, "record", tmp_path / "take.flac", "--subtype", "FLOAT"], ["cannot hold FLOAT"]),
    ]
    for command, texts in cases:
        result = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=60)
        assert_failed(result, *texts)
    assert not (tmp_path / "take.xyz").exists()

    async def second_client():
        async with await EngineConnection.open(port):
            return await asyncio.get_running_loop().run_in_executor(None, client, port, "status")

    assert_failed(asyncio.run(second_client()), 'close code 503: "Only 1 connection is supported."')
    assert engine.returncode is None
