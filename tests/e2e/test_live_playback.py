"""Live playback heard at the device: a real WebSocket client streams type-0 chunks by its own
clock into the engine on a JACK dummy server, a JACK client records the engine's outputs, and the
"pacallback" trace shows the buffer's fill, prefill and converter."""
import contextlib
import ctypes
import ctypes.util
import json
import struct
import time
import types

import numpy
import pytest

from jack_server import JackTestClient, jack_available, jack_server, jack_server_factory  # noqa: F401
from live_client import RATE, TICK, TraceFollower, stream, window_means
from ws_engine import Engine, frame

pytestmark = pytest.mark.skipif(not jack_available(), reason="needs jackd and jack-test-client")

PERIOD = 512
STEREO_48000 = {"Audio": {"sampleRate": 48000, "framesPerBuffer": PERIOD, "inputDeviceName": "system",
                          "inputChannelCount": 1, "outputDeviceName": "system", "outputChannelCount": 2}}


def noise(frames, channels, seed=3):
    """Never zero, so the first sample heard and any silence are unmistakable."""
    rng = numpy.random.default_rng(seed)
    return (rng.uniform(0.05, 0.5, (frames, channels)) * rng.choice([-1, 1], (frames, channels))).astype(numpy.float32)


@contextlib.contextmanager
def live_session(server, tmp_path, home, config=None, seconds=60):
    """The engine and a recorder of both outputs on `server`, the callback trace followed."""
    engine = Engine(tmp_path / "engine", server.client_env({"HOME": str(home), "SHOULD_SUICIDE": "no"}))
    if config is not None:
        (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
    session = types.SimpleNamespace(engine=engine)
    with engine:
        with JackTestClient(server, tmp_path, records=["out_0", "out_1"], seconds=seconds) as recorder:
            recorder.wait_connected()
            with TraceFollower(home) as trace:
                session.trace = trace
                yield session
                time.sleep(0.5)  # what is still buffered plays out
        assert engine.exit() == 0
    session.out = numpy.stack([recorder.recordings["out_0"], recorder.recordings["out_1"]], axis=1)


def first_sound(out):
    return int(numpy.flatnonzero(out[:, 0] != 0)[0])


def assert_played_exactly(out, start, samples):
    played = out[start:start + len(samples)]
    mismatched = numpy.flatnonzero((played != samples).any(axis=1))
    assert len(mismatched) == 0, f"{len(mismatched)} frames differ, the first at {mismatched[0]}"


@pytest.mark.parametrize("chunk", [TICK, 10 * TICK], ids=["20ms-packets", "200ms-bursts"])
def test_equal_rates_play_the_stream_bit_exact_after_prefill(jack_server, tmp_path, home, chunk):
    samples = noise(4 * RATE, 2)
    with live_session(jack_server, tmp_path, home) as session:
        stream(session.engine.port, samples, chunk=chunk)
    records = session.trace.records
    assert not any(r.isConverting for r in records), "the converter took over: the device clock slipped?"
    playing = [r for r in records if r.OOLive > 0]
    assert playing, "no live audio was played"
    # From the first live frame to the end of the stream every callback played a full period.
    runs = [r.OOLive for r in playing]
    assert all(n == PERIOD for n in runs[:-1])
    assert any(r.isPrefilling for r in records)

    start = first_sound(session.out)
    assert_played_exactly(session.out, start, samples)
    # Once the stream ran out, silence: nothing stale, nothing repeated.
    after = session.out[start + len(samples):]
    assert len(after) > PERIOD and not after.any()


def test_48000_matches_an_offline_libsamplerate_conversion(jack_server_factory, tmp_path, home):
    server = jack_server_factory(rate=48000)
    t = numpy.arange(4 * RATE) / RATE
    mono = (0.4 * numpy.sin(2 * numpy.pi * 997 * t) + 0.3 * numpy.sin(2 * numpy.pi * 5003 * t)).astype(numpy.float32)
    with live_session(server, tmp_path, home, STEREO_48000) as session:
        stream(session.engine.port, mono[:, None])
    assert all(r.isConverting for r in session.trace.records if r.OOLive > 0)
    reference = convert_offline(mono, 48000 / RATE)

    out = session.out[:, 0]
    # The converter starts from silence as the offline one does: both begin on the same frame,
    # which is the first one near the reference's first samples.
    start = first_sound(session.out) - 8
    window = reference[:4800]
    offsets = range(max(0, start - 64), start + 64)
    start = min(offsets, key=lambda o: float(numpy.sum((out[o:o + len(window)] - window) ** 2)))
    compared = slice(4800, 3 * 48000)
    error = out[start + compared.start:start + compared.stop] - reference[compared]
    db = 10 * numpy.log10(numpy.sum(error.astype(float) ** 2) / numpy.sum(reference[compared].astype(float) ** 2))
    assert db < -80, f"error {db:.1f} dB"
    numpy.testing.assert_array_equal(session.out[:, 0], session.out[:, 1])
    # No gap: every callback between the first live frame and the end of the stream was full.
    played = [r.OOLive for r in session.trace.records if r.OOLive > 0]
    assert all(n == PERIOD for n in played[:-1])


def convert_offline(mono, ratio):
    """libsamplerate's one-shot conversion (best quality) of a mono signal."""
    library = ctypes.CDLL(ctypes.util.find_library("samplerate") or "libsamplerate.so.0")

    class SrcData(ctypes.Structure):
        _fields_ = [("data_in", ctypes.POINTER(ctypes.c_float)), ("data_out", ctypes.POINTER(ctypes.c_float)),
                    ("input_frames", ctypes.c_long), ("output_frames", ctypes.c_long),
                    ("input_frames_used", ctypes.c_long), ("output_frames_gen", ctypes.c_long),
                    ("end_of_input", ctypes.c_int), ("src_ratio", ctypes.c_double)]

    source = numpy.ascontiguousarray(mono, dtype=numpy.float32)
    target = numpy.zeros(int(len(source) * ratio) + 16, dtype=numpy.float32)
    data = SrcData(source.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                   target.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                   len(source), len(target), 0, 0, 1, ratio)
    assert library.src_simple(ctypes.byref(data), 0, 1) == 0  # SRC_SINC_BEST_QUALITY
    return target[:data.output_frames_gen]


def test_client_that_stops_is_followed_by_silence_then_prefill_and_clean_audio(jack_server, tmp_path, home):
    samples = noise(4 * RATE, 2, seed=5)
    with live_session(jack_server, tmp_path, home) as session:
        stream(session.engine.port, samples, pause=(2.0, 1.0))
        session.engine.wait_log("Live playback ran dry", timeout=5)
    out = session.out
    first = first_sound(out)
    half = 2 * RATE
    assert_played_exactly(out, first, samples[:half])
    # Silent from the last frame sent before the pause (within the period it fell into)...
    resumed = first + half + int(numpy.flatnonzero(out[first + half:, 0] != 0)[0])
    assert resumed - (first + half) > RATE // 2
    # ...then, after a fresh prefill, the rest of the stream exactly, from its first frame.
    assert_played_exactly(out, resumed, samples[half:])
    underruns = [i for i in range(1, len(session.trace.records))
                 if session.trace.records[i - 1].OOLive == PERIOD and session.trace.records[i].OOLive < PERIOD]
    assert len(underruns) == 2  # the pause and the end


def test_chunk_playback_and_live_playback_add_up(jack_server, tmp_path, home):
    # Multiples of 1/1024 below 1 add without rounding, so the sum can be checked bit for bit.
    rng = numpy.random.default_rng(9)
    chunk = (rng.integers(1, 256, 3 * RATE) / 1024).astype(numpy.float32)
    live = (rng.integers(1, 256, (3 * RATE, 1)) / 1024).astype(numpy.float32)
    live = numpy.concatenate([live, -live], axis=1)
    upload = frame(8, struct.pack("<IIIIIfi", 3, 0, 0, len(chunk), 1, float(RATE), 1) + chunk.tobytes())
    play = frame(8, struct.pack("<Iff", 0, 0.0, 3.0))
    with live_session(jack_server, tmp_path, home) as session:
        stream(session.engine.port, live, first=[upload, play])
    both = [r for r in session.trace.records if r.OOLive and r.OORbc]
    assert len(both) > 100, "chunk and live playback did not overlap"
    out = session.out.astype(numpy.float64)
    chunk_heard = (out[:, 0] + out[:, 1]) / 2
    live_heard = (out[:, 0] - out[:, 1]) / 2
    start = int(numpy.flatnonzero(chunk_heard)[0])
    numpy.testing.assert_array_equal(chunk_heard[start:start + len(chunk)], chunk)
    start = int(numpy.flatnonzero(live_heard)[0])
    numpy.testing.assert_array_equal(live_heard[start:start + len(live)], live[:, 0])


@pytest.mark.parametrize("ppm", [300, -300])
def test_clock_drift_is_followed_without_running_dry(jack_server, tmp_path, home, ppm):
    seconds = 75
    samples = noise(seconds * RATE, 1, seed=abs(ppm))
    with live_session(jack_server, tmp_path, home, seconds=seconds + 30) as session:
        stream(session.engine.port, samples, clock=1 + ppm * 1e-6)
    records = session.trace.records
    playing = [i for i, r in enumerate(records) if r.OOLive > 0]
    during = records[playing[0]:playing[-1]]
    # Zero underruns after the prefill: every callback up to the end of the stream was full.
    assert all(r.OOLive == r.numFrames for r in during)
    assert during[-1].isConverting == 1
    means = window_means(during, RATE)
    anchor = means[0]
    deviations = [m - anchor for m in means]
    assert max(abs(d) for d in deviations) <= PERIOD, deviations
    # Converged: the fill no longer creeps (300 ppm uncorrected would be 13 frames a second).
    tail = numpy.array(means[-30:])
    slope = numpy.polyfit(numpy.arange(len(tail)), tail, 1)[0]
    assert abs(slope) < 4, f"fill still moves {slope:.1f} frames a second"
