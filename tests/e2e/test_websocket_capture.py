# SPDX-License-Identifier: GPL-3.0-or-later
"""The 20 ms capture stream against a real device (JACK dummy server): a sine fed into the engine's
input comes back whole from the type-0 messages."""
import struct
import time

import numpy
import pytest

from jack_server import JackTestClient, jack_available, jack_server, jack_server_factory  # noqa: F401
from ws_engine import Engine, RawClient, parse_capture, wait_for, wssrc_records

pytestmark = pytest.mark.skipif(not jack_available(), reason="needs jackd and jack-test-client")

FREQUENCY = 1000.0
AMPLITUDE = 0.5


def wssrc_sent_frames(home):
    """Frames the capture ticks handed to a connected client (status 0 or 1), per the trace ring."""
    return sum(frames for _, _, frames, status in wssrc_records(home) if status in (0, 1))


def collect(port, seconds):
    """Samples of every type-0 message received during seconds and up to the engine's close reply
    (so that nothing sent is left unread), checking each message's layout."""
    chunks = []
    client = RawClient(port)
    assert client.upgrade().startswith("HTTP/1.1 101 ")
    deadline = time.monotonic() + seconds
    closing = False
    while True:
        if not closing and time.monotonic() >= deadline:
            client.send_frame(8, struct.pack(">H", 1000))
            closing = True
        opcode, message, frame_count = client.read_message()
        if opcode == 8:
            break
        header, frames, samples, trailer = parse_capture(message)
        assert frame_count == 4
        assert header["magic"] == b"KIVO" and header["headerSize"] == 32
        assert header["words"] == (1, 0, 1)
        assert header["payloadSize"] == 16 + 4 * frames
        assert trailer[0] in (0, 1)
        chunks.append(numpy.frombuffer(samples, dtype=numpy.float32))
    client.close()
    return numpy.concatenate(chunks)


def assert_continuous_sine(signal, min_frames):
    """The fed sine, from its onset on, with no frame dropped or repeated anywhere."""
    present = numpy.flatnonzero(numpy.abs(signal) > AMPLITUDE / 2)
    assert len(present) > 0, "the fed sine arrives"
    steady = signal[present[0] + 200:]
    assert len(steady) > min_frames
    # A pure sine satisfies x[n+1] + x[n-1] = 2 cos(w) x[n]; a dropped or repeated frame breaks
    # it by about AMPLITUDE * w (0.07 here).
    w = 2 * numpy.pi * FREQUENCY / 44100
    residual = steady[2:] + steady[:-2] - 2 * numpy.cos(w) * steady[1:-1]
    worst = int(numpy.argmax(numpy.abs(residual)))
    assert abs(residual[worst]) < 0.01, f"discontinuity at frame {worst} of {len(steady)}"
    assert numpy.max(numpy.abs(steady)) == pytest.approx(AMPLITUDE, rel=0.02)


def test_fed_sine_is_reconstructed_without_gap_or_duplicate(jack_server, tmp_path, home):
    env = {**jack_server.env, "HOME": str(home), "SHOULD_SUICIDE": "no"}
    with Engine(tmp_path, env) as engine:
        with JackTestClient(jack_server, tmp_path, feeds={"in_0": f"sine:{FREQUENCY}:{AMPLITUDE}"},
                            seconds=120) as feeder:
            feeder.wait_connected()
            signal = collect(engine.port, 30)
        time.sleep(0.2)
        sent = wssrc_sent_frames(home)

    assert len(signal) == sent, "every frame drained while connected reached the client"
    assert_continuous_sine(signal, 44100 * 15)


def wssrc_statuses(home):
    return [record[3] for record in wssrc_records(home)]


def test_client_that_stops_reading_gets_backpressure_then_catches_up(jack_server, tmp_path, home):
    env = {**jack_server.env, "HOME": str(home), "SHOULD_SUICIDE": "no"}
    with Engine(tmp_path, env) as engine:
        with JackTestClient(jack_server, tmp_path, feeds={"in_0": f"sine:{FREQUENCY}:{AMPLITUDE}"},
                            seconds=120) as feeder:
            feeder.wait_connected()
            client = RawClient(engine.port, receive_buffer=4096, timeout=30)
            assert client.upgrade().startswith("HTTP/1.1 101 ")
            wait_for(lambda: wssrc_statuses(home)[-1] == 0, timeout=60, interval=0.5,
                     what="capture sends under backpressure")

            chunks = []
            while True:
                opcode, message, _ = client.read_message()
                chunks.append(numpy.frombuffer(parse_capture(message)[2], dtype=numpy.float32))
                if wssrc_statuses(home)[-5:] == [1] * 5:
                    break
            client.close()
            assert engine.returncode is None

    # Queued messages arrive whole and in order.
    assert_continuous_sine(numpy.concatenate(chunks), 44100)
