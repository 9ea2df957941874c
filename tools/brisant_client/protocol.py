# SPDX-License-Identifier: GPL-3.0-or-later
"""Encoders and decoders for the binary messages on the engine's WebSocket.

Every message but the heartbeat starts with the 32-byte frame header; numbers are little-endian.
Encoders return bytes ready to send; `decode` turns a received message into one of the message
records below (or `UnknownMessage`), never raising on short or foreign data.
"""
import dataclasses
import json
import struct
import time

import numpy

MAGIC = b"KIVO"
HEADER = struct.Struct("<4sIIIIIII")
HEADER_SIZE = HEADER.size
HEARTBEAT = b"<HB>"
CAPTURE_RATE = 44100
PLUGIN_RATE = 44100
# The engine closes a connection whose message is longer than this (close code 1009).
MAX_MESSAGE_BYTES = 100 * 1024 * 1024

# Client -> engine
LIVE_PLAYBACK = 0
PROCESS_REQUEST = 1
EVENT_REQUEST = 3
STATUS_QUERY = 5
PLAYBACK_CONTROL = 8
# Engine -> client
CAPTURE = 0
PROCESSED_BLOCK = 2
PLUGIN_STATUS = 5
AUDIO_STATUS = 6
DEVICES_CHANGED = 7

EVENT_EXIT, EVENT_SHOW_WINDOW, EVENT_HIDE_WINDOW = 0, 1, 2
PLAY, SEEK, STOP, UPLOAD = 0, 1, 2, 3

PROCESS_HEADER = struct.Struct("<iiiii")
UPLOAD_HEADER = struct.Struct("<IIIIIfi")
LIVE_HEADER = struct.Struct("<iifi")
FORMAT_BLOCK = struct.Struct("<IIfI")
TRAILER = struct.Struct("<Ifff")
PROCESSED_HEADER = struct.Struct("<iiifi")


def _timestamp():
    # Low 32 bits of the time in 100-ns units since 1970, as the engine stamps its own headers.
    return (time.time_ns() // 100) & 0xFFFFFFFF


def frame(msg_type, payload=b""):
    """One message: the header (payloadSize = the payload's length) followed by the payload."""
    return HEADER.pack(MAGIC, HEADER_SIZE, msg_type, 1, _timestamp(), 0, 1, len(payload)) + payload


def _float32(samples):
    return numpy.ascontiguousarray(samples, dtype="<f4")


def live_playback(samples, sample_rate=CAPTURE_RATE):
    """Type 0: a live playback chunk; samples are (frames, channels) or mono (frames,), sent
    interleaved."""
    samples = _float32(samples)
    frames = samples.shape[0]
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    return frame(LIVE_PLAYBACK, LIVE_HEADER.pack(frames, channels, float(sample_rate), 1) + samples.tobytes())


def process_request(slot, samples):
    """Type 1: a block for a plugin slot; samples are (frames, channels), sent interleaved."""
    samples = _float32(samples)
    if samples.ndim == 1:
        samples = samples[:, None]
    frames, channels = samples.shape
    return frame(PROCESS_REQUEST, PROCESS_HEADER.pack(slot, frames, channels, 0, 1) + samples.tobytes())


def process_request_size(frames, channels):
    return HEADER_SIZE + PROCESS_HEADER.size + 4 * frames * channels


def event_request(code):
    """Type 3: EVENT_EXIT, EVENT_SHOW_WINDOW or EVENT_HIDE_WINDOW."""
    return frame(EVENT_REQUEST, struct.pack("<I", code))


def status_query():
    """Type 5: answered by a plugin status (type 5, when the engine has a plugin client) and then
    an audio status (type 6)."""
    return frame(STATUS_QUERY)


def play(start, end):
    return frame(PLAYBACK_CONTROL, struct.pack("<Iff", PLAY, start, end))


def seek(seconds):
    return frame(PLAYBACK_CONTROL, struct.pack("<If", SEEK, seconds))


def stop(seconds=-1.0):
    """Stops chunk playback; a negative position leaves the play position where it is."""
    return frame(PLAYBACK_CONTROL, struct.pack("<If", STOP, seconds))


def upload(samples, sample_rate):
    """Type 8 command 3: the chunk to play; samples are (frames, channels) or mono (frames,).
    The engine keeps the first channel and converts it to the device's rate."""
    samples = _float32(samples)
    frames = samples.shape[0]
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    return frame(PLAYBACK_CONTROL,
                 UPLOAD_HEADER.pack(UPLOAD, 0, 0, frames, channels, float(sample_rate), 1) + samples.tobytes())


def upload_size(frames, channels):
    return HEADER_SIZE + UPLOAD_HEADER.size + 4 * frames * channels


@dataclasses.dataclass
class Header:
    magic: bytes
    header_size: int
    type: int
    words: tuple
    timestamp: int
    payload_size: int


@dataclasses.dataclass
class PlaybackStatus:
    """The trailer of a capture message."""
    active: bool
    position: float
    level0: float
    level1: float


@dataclasses.dataclass
class CaptureMessage:
    header: Header
    samples: numpy.ndarray   # mono float32 at 44100 Hz
    channels: int
    sample_rate: float
    playback: PlaybackStatus

    @property
    def frames(self):
        return len(self.samples)


@dataclasses.dataclass
class ProcessedBlock:
    header: Header
    slot: int
    samples: numpy.ndarray   # (frames, channels) float32
    sample_rate: float


@dataclasses.dataclass
class JsonMessage:
    """Plugin status (type 5), audio status (type 6) or device change (type 7)."""
    header: Header
    text: bytes
    document: object


@dataclasses.dataclass
class UnknownMessage:
    data: bytes
    reason: str


def parse_header(data):
    magic, header_size, msg_type, w12, stamp, w20, w24, payload_size = HEADER.unpack_from(data)
    return Header(magic, header_size, msg_type, (w12, w20, w24), stamp, payload_size)


def decode(data):
    """One received message as CaptureMessage, ProcessedBlock, JsonMessage or UnknownMessage."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    if len(data) < HEADER_SIZE or data[:4] != MAGIC:
        return UnknownMessage(data, "not a framed message")
    header = parse_header(data)
    if header.header_size < HEADER_SIZE or header.header_size > len(data):
        return UnknownMessage(data, "header size out of range")
    payload = memoryview(data)[header.header_size:]
    if header.type == CAPTURE:
        return _decode_capture(data, header, payload)
    if header.type == PROCESSED_BLOCK:
        return _decode_processed(data, header, payload)
    if header.type in (PLUGIN_STATUS, AUDIO_STATUS, DEVICES_CHANGED):
        text = bytes(payload)
        try:
            document = json.loads(text.decode("utf-8"))
        except ValueError:
            return UnknownMessage(data, f"type {header.type} carries no JSON text")
        return JsonMessage(header, text, document)
    return UnknownMessage(data, f"unknown type {header.type}")


def _decode_capture(data, header, payload):
    if len(payload) < FORMAT_BLOCK.size + TRAILER.size:
        return UnknownMessage(data, "capture message too short")
    frames, channels, rate, _ = FORMAT_BLOCK.unpack_from(payload)
    if channels != 1 or len(payload) != FORMAT_BLOCK.size + 4 * frames + TRAILER.size:
        return UnknownMessage(data, "capture message whose size does not match its frames")
    samples = numpy.frombuffer(payload, dtype="<f4", count=frames, offset=FORMAT_BLOCK.size)
    active, position, level0, level1 = TRAILER.unpack_from(payload, FORMAT_BLOCK.size + 4 * frames)
    return CaptureMessage(header, samples, channels, rate,
                          PlaybackStatus(active == 1, position, level0, level1))


def _decode_processed(data, header, payload):
    if len(payload) < PROCESSED_HEADER.size:
        return UnknownMessage(data, "processed block too short")
    slot, frames, channels, rate, _ = PROCESSED_HEADER.unpack_from(payload)
    if frames < 0 or channels < 0 or len(payload) != PROCESSED_HEADER.size + 4 * frames * channels:
        return UnknownMessage(data, "processed block whose size does not match its frames")
    samples = numpy.frombuffer(payload, dtype="<f4", count=frames * channels,
                               offset=PROCESSED_HEADER.size).reshape(frames, channels)
    return ProcessedBlock(header, slot, samples, rate)
