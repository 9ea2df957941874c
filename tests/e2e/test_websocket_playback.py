# SPDX-License-Identifier: GPL-3.0-or-later
"""Chunk playback driven over the WebSocket against a real device (JACK dummy server): upload,
play, seek and stop reach the output and the trailer of the capture messages; the status query is
answered with the audio status JSON."""
import json
import re
import struct
import threading
import time

import numpy
import pytest

from brisant_client import protocol
from jack_server import JackTestClient, jack_available, jack_server, jack_server_factory  # noqa: F401
from conftest import ring_folder
from ws_engine import Engine, RawClient, frame, parse_capture, parse_header, trace_ring

pytestmark = pytest.mark.skipif(not jack_available(), reason="needs jackd and jack-test-client")

RATE = 44100


class Session:
    """A raw client that keeps the latest playback trailer and the other messages apart."""

    def __init__(self, port):
        self.client = RawClient(port)
        assert self.client.upgrade().startswith("HTTP/1.1 101 ")
        self.other = []

    def send(self, message):
        self.client.send_frame(2, message)

    def next_trailer(self):
        while True:
            opcode, message, _ = self.client.read_message()
            if parse_header(message)["type"] == 0:
                return parse_capture(message)[3]
            self.other.append(message)

    def wait_trailer(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            trailer = self.next_trailer()
            if predicate(trailer):
                return trailer
        raise TimeoutError("no trailer matched")

    def wait_message(self, msg_type, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for message in self.other:
                if parse_header(message)["type"] == msg_type:
                    self.other.remove(message)
                    return message
            self.next_trailer()
        raise TimeoutError(f"no message of type {msg_type}")


def test_upload_play_seek_stop_and_status(jack_server, tmp_path, home):
    rng = numpy.random.default_rng(7)
    # Never zero, so the first non-zero output sample is the first one played.
    chunk = (rng.uniform(0.05, 0.3, RATE) * rng.choice([-1, 1], RATE)).astype(numpy.float32)
    env = {**jack_server.env, "HOME": str(home), "SHOULD_SUICIDE": "no"}
    with Engine(tmp_path, env) as engine:
        # Connected before the recorder's JACK client comes: the engine tells its client of that
        # new device, which would otherwise be one more send without a client in the log.
        session = Session(engine.port)
        with JackTestClient(jack_server, tmp_path, records=["out_0"], seconds=120) as recorder:
            recorder.wait_connected()

            session.send(protocol.status_query())
            status = session.wait_message(6)
            text = status[32:]
            assert parse_header(status)["payloadSize"] == len(text)
            document = json.loads(text)
            keys = list(document)
            assert keys == sorted(keys) == ["hostapiName", "inputDeviceName", "outputDeviceName",
                                            "playbackChannelNumber", "recordingChannelIndex",
                                            "recordingChannelNumber", "sampleRate", "status"]
            assert text == json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode()

            session.send(protocol.upload(chunk, RATE))
            session.send(protocol.play(0.25, 0.75))
            playing = session.wait_trailer(lambda tr: tr[0] == 1)
            assert 0.25 <= playing[1] <= 0.75
            ended = session.wait_trailer(lambda tr: tr[0] == 0)
            assert ended[1] == pytest.approx(0.75, abs=1e-3)

            session.send(protocol.play(0.0, 1.0))
            session.wait_trailer(lambda tr: tr[0] == 1)
            session.send(protocol.seek(0.9))
            sought = session.wait_trailer(lambda tr: tr[1] >= 0.9)
            assert sought[1] <= 1.0
            session.wait_trailer(lambda tr: tr[0] == 0)

            session.send(protocol.play(0.0, 1.0))
            session.wait_trailer(lambda tr: tr[0] == 1)
            session.send(protocol.stop(0.1))
            stopped = session.wait_trailer(lambda tr: tr[0] == 0)
            assert stopped[1] == pytest.approx(0.1, abs=1e-3)
            assert stopped[2:] == (-80.0, -80.0)
            time.sleep(0.3)
            session.send(protocol.event_request(protocol.EVENT_EXIT))
            assert engine.wait_exit() == 0
            # The capture ticks before the client came (if any came before it: the engine may be
            # serving before its first tick) reported the missing client once, with the length of
            # that first capture message: its header and trailer, plus whatever mono frames a slow
            # start let the first tick find.
            no_client = re.findall(r"Failed to send data of length (\d+), reason: no client is connected",
                                   engine.log())
            assert len(no_client) <= 1 and all((int(length) - 64) % 4 == 0 for length in no_client), no_client
        recording = recorder.recordings["out_0"]

    # The first play put frames 11025..33075 of the chunk on the output, bit for bit.
    first = int(numpy.flatnonzero(recording != 0)[0])
    played = recording[first:first + RATE // 2]
    numpy.testing.assert_array_equal(played, chunk[RATE // 4:RATE // 4 + RATE // 2])


def pacallback_records(home):
    """(paTimeCur, IORbc, IIWs) of the audio callbacks in the "pacallback" ring: the frames each
    callback offered the capture ring and the frames the ring took."""
    records = trace_ring(ring_folder(home) / "com.quorvel.tarnel-debug-pacallback", 88,
                         "<dddqqQQQQQB7x")
    return {(record[1], record[3]): (record[7], record[8], record[3]) for record in records}


def test_long_upload_at_another_rate_neither_stalls_capture_nor_status(jack_server, tmp_path, home):
    """Two minutes at 48000 Hz to the 44100 Hz device: the conversion (about ten seconds on a loaded
    machine) runs beside the loop, so the capture ring never overflows (a loop that stops draining
    it for a second would make it refuse frames) and a status query is answered while it runs.
    (Longer chunks convert as well, but receiving a message of 50 MB or more costs the WebSocket
    layer and the chunk's copy up to a second of loop time on a heavily loaded machine, too close
    to the one-second ring for a test.)"""
    frames = 48000 * 120
    payload = struct.pack("<IIIIIfi", 3, 0, 0, frames, 1, 48000.0, 0)
    message = frame(8, payload + numpy.zeros(frames, dtype=numpy.float32).tobytes())
    assert len(message) <= 100 * 1024 * 1024
    env = {**jack_server.env, "HOME": str(home), "SHOULD_SUICIDE": "no"}
    with Engine(tmp_path, env) as engine:
        with JackTestClient(jack_server, tmp_path, feeds={"in_0": "sine:1000:0.5"}, seconds=600) as feeder:
            feeder.wait_connected()
            session = Session(engine.port)
            session.client.sock.settimeout(60)
            trailers, callbacks = [], {}
            next_poll = [0.0]

            def read_capture_until(predicate, timeout):
                # The callback ring holds about 24 s of callbacks: it is read every two seconds.
                deadline = time.monotonic() + timeout
                while time.monotonic() < deadline:
                    if time.monotonic() >= next_poll[0]:
                        callbacks.update(pacallback_records(home))
                        next_poll[0] = time.monotonic() + 2
                    opcode, data, _ = session.client.read_message()
                    if parse_header(data)["type"] == 0:
                        trailers.append(parse_capture(data)[3])
                    else:
                        session.other.append(data)
                    if predicate():
                        return
                raise TimeoutError("condition not met while reading capture")

            # The client keeps reading the capture stream while its upload goes out.
            sender = threading.Thread(target=session.send, args=(message,))
            sender.start()
            read_capture_until(lambda: "Sample Rate Mismatch: 48000 != 44100" in engine.log(), 120)
            conversion_began_ms = time.time() * 1000
            sender.join()
            session.send(protocol.status_query())
            read_capture_until(lambda: any(parse_header(m)["type"] == 6 for m in session.other), 30)
            assert "Resample " not in engine.log(), "the status was answered while the conversion ran"

            read_capture_until(lambda: "Resample 5760000/5760000 frames to " in engine.log(), 600)
            conversion_done_ms = time.time() * 1000
            converted = int(re.search(r"Resample 5760000/5760000 frames to (\d+) frames", engine.log())[1])
            assert converted == pytest.approx(5292000, abs=10)
            # The converted chunk is in place: its last half second plays.
            session.send(protocol.play(119.5, 120.0))
            read_capture_until(lambda: trailers[-1][0] == 1 and trailers[-1][1] >= 119.5, 30)
            callbacks.update(pacallback_records(home))
            session.client.close()

    # How long the upload and conversion take depends on the machine: what matters is that the
    # callbacks read from the ring reach from the conversion's start to its end. (The ring records
    # from the time a client is there, so its first records may follow the upload's start.)
    starts = sorted(start for _, _, start in callbacks.values())
    assert starts and starts[0] <= conversion_began_ms and starts[-1] >= conversion_done_ms, \
        "the callbacks of the whole conversion were seen"
    refused = sorted((start, moved, taken) for moved, taken, start in callbacks.values() if taken != moved)
    assert refused == [], "the capture ring refused frames (ms since 1970, offered, taken): the loop stalled"
