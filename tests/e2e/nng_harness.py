# SPDX-License-Identifier: GPL-3.0-or-later
"""Plays the engine's side of the plugin host connection in end-to-end tests.

Three layers, each usable on its own:

* ``PairSocket``: an nng pair0 socket through ctypes over Debian's libnng.so (listen, dial,
  send and receive with time-outs in seconds; ``TimeoutError`` when nothing arrives).
* The host message codec: ``encode_*`` functions build the engine's requests byte for byte,
  ``decode`` turns any host reply into a ``Message`` (``.type`` plus the fields named as in the
  protocol: ``event``/``slot``, ``failed``/``error``/``slots``, ``status``/``state``,
  ``format``/``plugins``, ``progress``/``found``/``scanning``, ``buffer`` as a float32 numpy array
  of shape (channels, samples)). ``encode_state_text``/``decode_state_text`` are the plugin state
  text (JUCE memory-block encoding).
* ``HostHarness``: listens on "ipc:///tmp/t-recorder<id>.ipc" with a fresh id, starts
  ``Brisant4`` with ``IPC_ID=<id>`` in a working directory of its own, which is also its
  XDG_DATA_HOME (its standard output "stdout.txt" lands there, its log file
  "logging-brisant4.txt" in ``data_dir``, the "Brisant4" folder in it), and offers ``send``,
  ``receive``, ``receive_until`` and ``log_text``. Use it as a context manager so the host is
  always stopped::

      with HostHarness(BIN, tmp_path) as host:
          first = host.receive()              # the event report {30, 255}
          host.send(encode_processor_operation(0, 0))
          reply = host.receive()              # Message(type=11, slots={...})

``describe_plugin(bundle)`` returns the XML description texts of the plugin classes of a VST3
bundle (via the describe-vst3 helper built next to the host), ready for a load request.
"""
import ctypes
import ctypes.util
import itertools
import os
import pathlib
import signal
import struct
import subprocess
import time
from dataclasses import dataclass, field

import numpy as np

_nng = ctypes.CDLL(ctypes.util.find_library("nng") or "libnng.so.1")

NNG_FLAG_ALLOC = 1
NNG_ETIMEDOUT = 5


class _Socket(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32)]


_nng.nng_strerror.restype = ctypes.c_char_p
_nng.nng_pair0_open.argtypes = [ctypes.POINTER(_Socket)]
_nng.nng_listen.argtypes = [_Socket, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
_nng.nng_dial.argtypes = [_Socket, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
_nng.nng_socket_set_ms.argtypes = [_Socket, ctypes.c_char_p, ctypes.c_int32]
_nng.nng_send.argtypes = [_Socket, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_nng.nng_recv.argtypes = [_Socket, ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_int]
_nng.nng_free.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_nng.nng_close.argtypes = [_Socket]


class NngError(RuntimeError):
    def __init__(self, call, code):
        super().__init__(f"{call}: {_nng.nng_strerror(code).decode()} ({code})")
        self.code = code


def _check(call, code):
    if code != 0:
        raise NngError(call, code)


class PairSocket:
    """One nng pair0 socket. Time-outs are in seconds."""

    def __init__(self):
        self._socket = _Socket()
        _check("nng_pair0_open", _nng.nng_pair0_open(ctypes.byref(self._socket)))
        self._open = True

    def listen(self, url):
        _check("nng_listen", _nng.nng_listen(self._socket, url.encode(), None, 0))

    def dial(self, url):
        _check("nng_dial", _nng.nng_dial(self._socket, url.encode(), None, 0))

    def send(self, data, timeout=10.0):
        _check("nng_socket_set_ms", _nng.nng_socket_set_ms(self._socket, b"send-timeout", int(timeout * 1000)))
        buffer = ctypes.create_string_buffer(bytes(data), len(data))
        _check("nng_send", _nng.nng_send(self._socket, buffer, len(data), 0))

    def recv(self, timeout=10.0):
        _check("nng_socket_set_ms", _nng.nng_socket_set_ms(self._socket, b"recv-timeout", int(timeout * 1000)))
        pointer = ctypes.c_void_p()
        size = ctypes.c_size_t()
        code = _nng.nng_recv(self._socket, ctypes.byref(pointer), ctypes.byref(size), NNG_FLAG_ALLOC)
        if code == NNG_ETIMEDOUT:
            raise TimeoutError(f"nothing received within {timeout} s")
        _check("nng_recv", code)
        try:
            return ctypes.string_at(pointer, size.value)
        finally:
            _nng.nng_free(pointer, size)

    def close(self):
        if self._open:
            self._open = False
            _nng.nng_close(self._socket)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- host message codec ------------------------------------------------------------------------

EVENT_REPORT, OPERATION, OPERATION_RESULT = 2, 10, 11
STATE_OPERATION, STATE_OPERATION_RESULT = 15, 16
SCAN, SCAN_RESULT, SCAN_PROGRESS = 20, 21, 22
PROCESS_AUDIO, PROCESS_AUDIO_RESULT = 30, 31


def _string(text):
    return text.encode() + b"\0"


def _i32(value):
    return struct.pack("<i", value)


def encode_processor_operation(operation, slot, description=None, state=None):
    """ProcessorOperationMessage: 0 slot list, 1 load, 2 unload, 3 show, 4 hide, 5 toggle editor."""
    data = bytes([OPERATION, operation, slot])
    data += b"\x01" + _string(description) if description is not None else b"\0"
    data += b"\x02" + _string(state) if state is not None else b"\0"
    return data


def encode_state_operation(operation, slot, state=None):
    """ProcessorStateOperationMessage: operation 0 gets the state, anything else sets it."""
    data = bytes([STATE_OPERATION, operation, slot])
    return data + (b"\x01" + _string(state) if state is not None else b"\0")


def encode_scan(action, format=0, paths=()):
    """PluginScanMessage: action 0 start, 1 clear, 2 stop."""
    return bytes([SCAN, action, format]) + _i32(len(paths)) + b"".join(_string(p) for p in paths)


def encode_process_audio(slot, samples):
    """ProcessAudioBufferMessage; samples has shape (channels, samples). Carries the 4 spare
    bytes the engine's messages end with."""
    samples = np.ascontiguousarray(samples, dtype="<f4")
    channels, length = samples.shape
    return bytes([PROCESS_AUDIO]) + _i32(slot) + _i32(channels) + _i32(length) + samples.tobytes() + bytes(4)


@dataclass
class Message:
    type: int
    fields: dict = field(default_factory=dict)

    def __getattr__(self, name):
        try:
            return self.fields[name]
        except KeyError:
            raise AttributeError(name) from None


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 1

    def u8(self):
        value = self.data[self.pos] if self.pos < len(self.data) else 0
        self.pos += 1
        return value

    def i32(self):
        chunk = self.data[self.pos:self.pos + 4]
        self.pos += 4
        return struct.unpack("<i", chunk)[0] if len(chunk) == 4 else 0

    def f32(self):
        chunk = self.data[self.pos:self.pos + 4]
        self.pos += 4
        return struct.unpack("<f", chunk)[0] if len(chunk) == 4 else 0.0

    def string(self):
        end = self.data.find(b"\0", self.pos)
        end = len(self.data) if end < 0 else end
        text = self.data[self.pos:end].decode()
        self.pos = end + 1
        return text

    def block(self):
        channels, length = self.i32(), self.i32()
        count = channels * length
        samples = np.frombuffer(self.data, dtype="<f4", count=count, offset=self.pos).reshape(channels, length)
        self.pos += 4 * count
        return samples.copy()


def decode(data):
    """Decodes any message of the protocol into a Message."""
    reader = _Reader(data)
    kind = data[0]
    if kind == EVENT_REPORT:
        return Message(kind, {"event": reader.u8(), "slot": reader.u8()})
    if kind == OPERATION_RESULT:
        failed = reader.u8()
        if failed:
            return Message(kind, {"failed": failed, "error": reader.string(), "slots": {}})
        slots = {}
        for _ in range(reader.i32()):
            index = reader.i32()
            slots[index] = reader.string()
        return Message(kind, {"failed": 0, "error": "", "slots": slots})
    if kind == STATE_OPERATION_RESULT:
        slot, status = reader.u8(), reader.u8()
        error = reader.string() if status == 1 else ""
        state = reader.string() if reader.u8() else None
        return Message(kind, {"slot": slot, "status": status, "error": error, "state": state})
    if kind == SCAN_RESULT:
        format_ = reader.u8()
        return Message(kind, {"format": format_, "plugins": [reader.string() for _ in range(reader.i32())]})
    if kind == SCAN_PROGRESS:
        return Message(kind, {"progress": reader.f32(), "found": reader.string(), "scanning": reader.string()})
    if kind == PROCESS_AUDIO_RESULT:
        failed, error, slot = reader.u8(), reader.string(), reader.i32()
        return Message(kind, {"failed": failed, "error": error, "slot": slot, "buffer": reader.block()})
    if kind == OPERATION:
        operation, slot = reader.u8(), reader.u8()
        description = reader.string() if reader.u8() == 1 else None
        state = reader.string() if reader.u8() == 2 else None
        return Message(kind, {"operation": operation, "slot": slot, "description": description, "state": state})
    if kind == PROCESS_AUDIO:
        slot = reader.i32()
        return Message(kind, {"slot": slot, "buffer": reader.block()})
    raise ValueError(f"unknown message type {kind}")


_STATE_TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def encode_state_text(data):
    """Plugin state bytes -> "<count>.<6 bits per character, least significant bit first>"."""
    bits = int.from_bytes(data, "little")
    characters = (8 * len(data) + 5) // 6
    return f"{len(data)}." + "".join(_STATE_TABLE[(bits >> (6 * i)) & 63] for i in range(characters))


def decode_state_text(text):
    count, _, body = text.partition(".")
    bits = 0
    for i, character in enumerate(c for c in body if c in _STATE_TABLE):
        bits |= _STATE_TABLE.index(character) << (6 * i)
    return (bits & ((1 << (8 * int(count))) - 1)).to_bytes(int(count), "little")


# ---- the engine side of one host process ------------------------------------------------------

_ids = itertools.count()


def unique_ipc_id():
    """A decimal id no other test (or parallel test run) uses at the same time."""
    return f"{os.getpid() % 100000}{next(_ids):04d}{time.monotonic_ns() % 1000:03d}"


def endpoint_for(ipc_id):
    return f"ipc:///tmp/t-recorder{ipc_id}.ipc"


class HostHarness:
    """Listens like the engine and runs one Brisant4 dialling it.

    ipc_id None picks a fresh id; "" starts the host without IPC_ID in its environment. With
    listen False nothing listens (the host's dial must fail). env adds environment variables;
    DISPLAY is removed unless env brings it."""

    def __init__(self, bin_dir, workdir, env=None, listen=True, ipc_id=None):
        self.bin_dir = pathlib.Path(bin_dir)
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.ipc_id = unique_ipc_id() if ipc_id is None else ipc_id
        self.endpoint = endpoint_for(self.ipc_id)
        self.extra_env = dict(env or {})
        self.data_dir = self.workdir / "Brisant4"
        self.socket = None
        self.process = None
        if listen:
            self.socket = PairSocket()
            self.socket.listen(self.endpoint)

    def start(self):
        # No display unless the test brings one (an editor test passes DISPLAY).
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "IPC_ID")}
        environment["XDG_DATA_HOME"] = str(self.workdir)
        environment.update(self.extra_env)
        if self.ipc_id:
            environment["IPC_ID"] = self.ipc_id
        self._stdout = open(self.workdir / "stdout.txt", "wb")
        self.process = subprocess.Popen([str(self.bin_dir / "Brisant4")], cwd=self.workdir, env=environment,
                                        stdout=self._stdout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        return self

    def send(self, data):
        self.socket.send(data)

    def receive(self, timeout=20.0):
        return decode(self.socket.recv(timeout))

    def receive_until(self, predicate, timeout=30.0):
        """Messages up to and including the first one the predicate accepts."""
        deadline = time.monotonic() + timeout
        received = []
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no matching message; received {received}")
            received.append(self.receive(remaining))
            if predicate(received[-1]):
                return received

    def close_engine_side(self):
        if self.socket is not None:
            self.socket.close()

    def wait_exit(self, timeout):
        return self.process.wait(timeout)

    def log_text(self):
        path = self.data_dir / "logging-brisant4.txt"
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_for_log(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while text not in self.log_text():
            if time.monotonic() > deadline:
                raise TimeoutError(f"{text!r} not in the host log:\n{self.log_text()}")
            time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self._stdout.close()
        self.close_engine_side()
        pathlib.Path(f"/tmp/t-recorder{self.ipc_id}.ipc").unlink(missing_ok=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


_descriptions = {}


def describe_plugin(bin_dir, bundle):
    """XML description texts of every plugin class in a VST3 bundle."""
    key = str(bundle)
    if key not in _descriptions:
        output = subprocess.run([str(pathlib.Path(bin_dir) / "describe-vst3"), key], check=True,
                                capture_output=True, timeout=60).stdout.decode()
        _descriptions[key] = [part for part in output.split("\n%%\n") if part]
    return _descriptions[key]
