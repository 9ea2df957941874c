# SPDX-License-Identifier: GPL-3.0-or-later
"""Live playback heard at the device: a real WebSocket client streams type-0 chunks by its own
clock into the engine on a JACK dummy server, a JACK client records the engine's outputs, and the
"pacallback" and "wssink" traces show the buffer's fill, prefill, converter and the arrivals.

A stream that arrives late runs dry; that is the engine doing its job, not a fault, and this
shared machine stalls processes for 100 ms and more. So a test allows a gap only where the
chunks' arrivals show the stream was late, and checks in every case that each frame sent is
heard exactly once, in order, bit for bit (the signals are never zero, so silence is a gap).

The client paces its stream by the device's clock, read from the "pacallback" ring: on a loaded
machine the dummy server's clock lags the wall clock by up to a quarter, which a client paced by
the wall clock would see as a drift far beyond any sound card's and overfill the buffer."""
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
from live_client import RATE, TICK, DeviceClock, TraceFollower, stream, window_means
from ws_engine import Engine, frame

pytestmark = pytest.mark.skipif(not jack_available(), reason="needs jackd and jack-test-client")

PERIOD = 512
STEREO_48000 = {"Audio": {"sampleRate": 48000, "framesPerBuffer": PERIOD, "inputDeviceName": "system",
                          "inputChannelCount": 1, "outputDeviceName": "system", "outputChannelCount": 2}}
# Arrivals later than this (beyond the previous chunk's arrival plus its duration) can run the
# buffer dry: the prefill of two ticks and a period leaves about 35 ms below the packet's dip.
LATE = 0.020
# Where a test is not about the smallest prefill, the client sends this much ahead in its first
# message: the prefill then covers it, and the stream survives this machine's stalls of 100 ms+.
LEAD = 10 * TICK


def noise(frames, channels, seed=3):
    """Never zero, so the first sample heard and any silence are unmistakable."""
    rng = numpy.random.default_rng(seed)
    return (rng.uniform(0.05, 0.5, (frames, channels)) * rng.choice([-1, 1], (frames, channels))).astype(numpy.float32)


@contextlib.contextmanager
def live_session(server, directory, config=None, seconds=60):
    """The engine (own HOME) and a recorder of both outputs on `server`; the traces followed."""
    home = directory / "home"
    (home / ".config").mkdir(parents=True)
    engine = Engine(directory / "engine", server.client_env({"HOME": str(home), "SHOULD_SUICIDE": "no"}))
    if config is not None:
        (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
    session = types.SimpleNamespace(engine=engine, home=home)
    with engine:
        with JackTestClient(server, directory, records=["out_0", "out_1"], seconds=seconds) as recorder:
            recorder.wait_connected()
            with TraceFollower(home) as trace, TraceFollower(home, "wssink") as sink:
                session.trace, session.sink = trace, sink
                yield session
                trace.wait_live_drained()  # what is still buffered (up to 0.4 s with bursts) plays out
                time.sleep(0.2)  # and reaches the recorder
        assert engine.exit() == 0
    session.out = numpy.stack([recorder.recordings["out_0"], recorder.recordings["out_1"]], axis=1)


def gaps(session, pauses=0):
    """Runs of live audio that ended before the stream did, beyond the client's pauses. Fails
    unless the chunks' arrivals explain each of them; returns how many there were."""
    records = session.trace.records
    start = next(i for i, r in enumerate(records) if r.OOLive > 0)
    ends = [i for i in range(start + 1, len(records))
            if records[i - 1].OOLive == records[i - 1].numFrames and records[i].OOLive < records[i].numFrames]
    extra = len(ends) - pauses - 1  # the last run ends with the stream
    if extra > 0:
        arrivals = [(s.timeRealStart / 1000, s.numFramesPut / RATE) for s in session.sink.records]
        # Pauses (half a second or more) are not lateness.
        late = max((b[0] - a[0] - a[1] for a, b in zip(arrivals, arrivals[1:]) if b[0] - a[0] < 0.5), default=0)
        assert late > LATE, f"ran dry {extra} times more than expected with arrivals at most {1000 * late:.0f} ms late"
    return max(extra, 0)


def heard(out, channel=0):
    """The live audio of one output channel with the silence between its runs left out."""
    return out[out[:, channel] != 0]


def first_sound(out):
    return int(numpy.flatnonzero(out[:, 0] != 0)[0])


def assert_played_exactly(out, start, samples):
    played = out[start:start + len(samples)]
    assert len(played) == len(samples), f"the recording ended {len(samples) - len(played)} frames before the stream"
    mismatched = numpy.flatnonzero((played != samples).any(axis=1))
    assert len(mismatched) == 0, f"{len(mismatched)} frames differ, the first at {mismatched[0]}"


@pytest.mark.parametrize("chunk", [TICK, 10 * TICK], ids=["20ms-packets", "200ms-bursts"])
def test_equal_rates_play_the_stream_bit_exact_after_prefill(jack_server, tmp_path, chunk):
    samples = noise(4 * RATE, 2)
    with live_session(jack_server, tmp_path) as session:
        stream(session.engine.port, samples, chunk=chunk, timer=DeviceClock(session.home))
    assert not any(r.isConverting for r in session.trace.records), "the converter took over: the device clock slipped?"
    if gaps(session) == 0:
        start = first_sound(session.out)
        assert_played_exactly(session.out, start, samples)
        # Once the stream ran out, silence: nothing stale, nothing repeated.
        after = session.out[start + len(samples):]
        assert len(after) > PERIOD and not after.any()
    numpy.testing.assert_array_equal(heard(session.out), samples)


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


def test_48000_matches_an_offline_libsamplerate_conversion(jack_server_factory, tmp_path):
    server = jack_server_factory(rate=48000)
    t = numpy.arange(4 * RATE) / RATE
    mono = (0.4 * numpy.sin(2 * numpy.pi * 997 * t) + 0.3 * numpy.sin(2 * numpy.pi * 5003 * t)).astype(numpy.float32)
    reference = convert_offline(mono, 48000 / RATE)
    with live_session(server, tmp_path, STEREO_48000) as session:
        stream(session.engine.port, mono[:, None], lead=LEAD, timer=DeviceClock(session.home))
    assert all(r.isConverting for r in session.trace.records if r.OOLive > 0)
    out = session.out[:, 0]
    numpy.testing.assert_array_equal(out, session.out[:, 1])
    # The converter starts from silence as the offline one does; align on the first 100 ms.
    window = reference[:4800]
    near = first_sound(session.out)
    start = min(range(max(0, near - 64), near + 64), key=lambda o: float(numpy.sum((out[o:o + len(window)] - window) ** 2)))
    # Up to the first gap, if the stream arrived late: a gap shifts everything after it.
    records = session.trace.records
    first = next(i for i, r in enumerate(records) if r.OOLive > 0)
    run = next((i for i in range(first, len(records)) if records[i].OOLive < records[i].numFrames), len(records))
    end = min(3 * 48000, (run - first) * PERIOD) if gaps(session) else 3 * 48000
    assert end > 48000, "too short a run to compare"
    compared = slice(4800, end)
    error = out[start + compared.start:start + compared.stop].astype(float) - reference[compared]
    db = 10 * numpy.log10(numpy.sum(error ** 2) / numpy.sum(reference[compared].astype(float) ** 2))
    assert db < -80, f"error {db:.1f} dB"


def test_client_that_stops_is_followed_by_silence_then_prefill_and_clean_audio(jack_server, tmp_path):
    samples = noise(4 * RATE, 2, seed=5)
    half = LEAD + 2 * RATE  # sent before the pause: the lead and two seconds
    with live_session(jack_server, tmp_path) as session:
        stream(session.engine.port, samples, pause=(2.0, 1.0), lead=LEAD, timer=DeviceClock(session.home))
        session.engine.wait_log("Live playback ran dry", timeout=5)
    if gaps(session, pauses=1) == 0:
        out = session.out
        first = first_sound(out)
        assert_played_exactly(out, first, samples[:half])
        # Silence right after the last frame sent before the pause, then, after a fresh
        # prefill, the rest of the stream exactly, from its first frame.
        resumed = first + half + int(numpy.flatnonzero(out[first + half:, 0] != 0)[0])
        assert resumed - (first + half) > PERIOD
        assert_played_exactly(out, resumed, samples[half:])
    numpy.testing.assert_array_equal(heard(session.out), samples)


def test_chunk_playback_and_live_playback_add_up(jack_server, tmp_path):
    # Multiples of 1/1024 below 1 add without rounding, so the sum can be checked bit for bit.
    rng = numpy.random.default_rng(9)
    chunk = (rng.integers(1, 256, 3 * RATE) / 1024).astype(numpy.float32)
    live = (rng.integers(1, 256, (3 * RATE, 1)) / 1024).astype(numpy.float32)
    live = numpy.concatenate([live, -live], axis=1)
    upload = frame(8, struct.pack("<IIIIIfi", 3, 0, 0, len(chunk), 1, float(RATE), 1) + chunk.tobytes())
    play = frame(8, struct.pack("<Iff", 0, 0.0, 3.0))
    with live_session(jack_server, tmp_path) as session:
        stream(session.engine.port, live, first=[upload, play], lead=LEAD, timer=DeviceClock(session.home))
    both = [r for r in session.trace.records if r.OOLive and r.OORbc]
    assert len(both) > 100, "chunk and live playback did not overlap"
    out = session.out.astype(numpy.float64)
    chunk_heard = (out[:, 0] + out[:, 1]) / 2
    live_heard = (out[:, 0] - out[:, 1]) / 2
    start = int(numpy.flatnonzero(chunk_heard)[0])
    numpy.testing.assert_array_equal(chunk_heard[start:start + len(chunk)], chunk)
    gaps(session)
    numpy.testing.assert_array_equal(live_heard[live_heard != 0], live[:, 0])


# A measurement of the fill level over 75 s: beside other tests it would only skip, as late chunks
# make the stream run dry.
@pytest.mark.alone
@pytest.mark.parametrize("ppm", [300, -300])
def test_clock_drift_is_followed_without_running_dry(jack_server, tmp_path, ppm):
    seconds = 75
    samples = noise(seconds * RATE, 1, seed=abs(ppm))
    with live_session(jack_server, tmp_path, seconds=seconds + 30) as session:
        # The client's clock is derived from the device's: exactly ppm apart.
        stream(session.engine.port, samples, clock=1 + ppm * 1e-6, timer=DeviceClock(session.home), lead=LEAD)
    if gaps(session):
        pytest.skip("the stream arrived too late to hold a steady fill: the machine is overloaded")
    records = session.trace.records
    playing = [i for i, r in enumerate(records) if r.OOLive > 0]
    during = records[playing[0]:playing[-1]]
    assert during[-1].isConverting == 1
    means = window_means(during, RATE)
    anchor = numpy.median(means[:5])  # the level the engine holds
    deviations = numpy.abs(numpy.array(means[5:]) - anchor)
    # Within a period of it, but for the odd second a stall of this machine shook.
    assert numpy.percentile(deviations, 90) <= PERIOD, [round(d) for d in deviations]
    # Correcting: over the last 20 s the fill creeps at less than half the uncorrected 13
    # frames a second (the unit tests follow the loop to its exact convergence over 10 minutes).
    # The median of the pairwise slopes, so that a second or two shaken by a stall of this
    # machine does not tilt the line.
    tail = means[-20:]
    slope = numpy.median([(tail[j] - tail[i]) / (j - i) for i in range(len(tail)) for j in range(i + 1, len(tail))])
    assert abs(slope) < 0.5 * RATE * abs(ppm) * 1e-6, f"fill still moves {slope:.1f} frames a second"
