# SPDX-License-Identifier: GPL-3.0-or-later
"""A JACK server with the dummy driver as a real audio device, and a test client that feeds and
records the engine's ports.

Usage in a test module::

    from jack_server import JackServer, JackTestClient, jack_server  # noqa: F401 (fixture)

    def test_something(jack_server, tmp_path):          # a 44100 Hz server, stopped afterwards
        env = {**os.environ, **jack_server.env}         # every JACK client needs this environment
        ...start brisant with env...
        with JackTestClient(jack_server, tmp_path,
                            feeds={"in_0": "sine:1000:0.5"},
                            records=["out_0", "out_1"]) as client:
            client.wait_connected()                     # the engine's stream ports exist
            ...
        rec = client.recordings                         # {"out_0": numpy float32 array, ...}

Other rates: ``with JackServer(rate=48000) as server:`` or the factory fixture
``jack_server_factory(rate=48000)``. Each server has a unique name.

JACK keeps what its servers and clients share in /dev/shm, keyed by the user and not by the
server: a client's notification socket is /dev/shm/jack_<client>_<uid>_0 whichever server it
joins, and all servers of a user share one registry and one metadata database there. Two
processes opening clients of the same name ("PortAudio") on their own servers at the same moment
take each other's socket and a server refuses its client. So the test process gets a /dev/shm of
its own (``isolate_jack_files``: a private mount namespace with a fresh tmpfs, inherited by every
server, engine and client it starts); where that is not permitted, processes take turns with a
machine-wide lock held while any of their servers runs (the C++ audio tests use the same lock).
The engine's JACK backend survives a server that dies or freezes under an open stream.

The client (build/bin/jack-test-client) connects to the target client's ports ("PortAudio" by
default): a fed port (in_0, in_1) gets exactly the signal ("sine:FREQ[:AMP]" or "file:PATH" with
raw float32 mono samples, played once), a recorded port (out_0, out_1) is written to a raw float32
file. Feeding and recording start together once every connection exists, and lost connections
(the engine reopened its stream) are made again.
"""
import ctypes
import fcntl
import os
import pathlib
import shutil
import subprocess
import threading
import time
import uuid

import pytest

from conftest import BIN


_SHARED_LOCK_PATH = "/tmp/brisant-jack.lock"
_CLONE_NEWNS = 0x00020000
_MS_NOSUID, _MS_NODEV, _MS_REC, _MS_PRIVATE = 0x2, 0x4, 0x4000, 0x40000

_isolation = {"tried": False, "private": False}
_turn = {"lock": threading.Lock(), "holders": 0, "file": None}


def isolate_jack_files():
    """Gives this process (and every process it starts later) a /dev/shm of its own. Call it while
    the process has a single thread; once per process, later calls return the first result."""
    if not _isolation["tried"]:
        _isolation["tried"] = True
        libc = ctypes.CDLL(None, use_errno=True)
        # Private propagation first, or the new tmpfs would show through in the parent namespace.
        _isolation["private"] = (
            libc.unshare(_CLONE_NEWNS) == 0
            and libc.mount(None, b"/", None, _MS_REC | _MS_PRIVATE, None) == 0
            and libc.mount(b"tmpfs", b"/dev/shm", b"tmpfs", _MS_NOSUID | _MS_NODEV, b"mode=1777") == 0)
    return _isolation["private"]


def _take_turn():
    """Without private JACK files: this process's turn on the machine-wide lock (counted)."""
    if isolate_jack_files():
        return
    with _turn["lock"]:
        _turn["holders"] += 1
        if _turn["holders"] == 1:
            _turn["file"] = open(_SHARED_LOCK_PATH, "a+")
            fcntl.flock(_turn["file"], fcntl.LOCK_EX)


def _end_turn():
    if isolate_jack_files():
        return
    with _turn["lock"]:
        _turn["holders"] -= 1
        if _turn["holders"] == 0:
            _turn["file"].close()  # releases the lock
            _turn["file"] = None


def _stop(process, timeout=10.0):
    """Terminates a child process, killing it when it does not end in time."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class JackServer:
    """jackd -n NAME --no-realtime -S -d dummy, started by start() and stopped by stop()."""

    def __init__(self, rate=44100, period=512, name=None):
        self.rate = rate
        self.period = period
        self.name = name or f"brisant-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.process = None
        self._turn_taken = False
        self.env = {"JACK_DEFAULT_SERVER": self.name, "JACK_NO_START_SERVER": "1"}

    def client_env(self, base=None):
        """The environment for a client of this server, on top of base (os.environ by default)."""
        return {**(os.environ if base is None else base), **self.env}

    def start(self, timeout=20.0):
        _take_turn()
        self._turn_taken = True
        self.process = subprocess.Popen(
            ["jackd", "-n", self.name, "--no-realtime", "-S", "-d", "dummy",
             "-r", str(self.rate), "-p", str(self.period), "-C", "2", "-P", "2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.client_env())
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.stop()
                raise RuntimeError(f"jackd {self.name} exited with {self.process.returncode}")
            if self.ports() is not None:
                return self
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"jackd {self.name} did not accept clients within {timeout} s")

    def ports(self):
        """The server's port names, or None when it does not accept clients."""
        try:
            result = subprocess.run(["jack_lsp"], env=self.client_env(), capture_output=True,
                                    text=True, timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout.split("\n")[:-1] if result.returncode == 0 else None

    def stop(self):
        _stop(self.process)
        if self._turn_taken:
            self._turn_taken = False
            _end_turn()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class JackTestClient:
    """Runs jack-test-client against a server; recordings are read when it stops."""

    def __init__(self, server, directory, feeds=None, records=(), seconds=60, target="PortAudio",
                 client_name=None):
        self.server = server
        self.directory = pathlib.Path(directory)
        self.feeds = dict(feeds or {})
        self.records = list(records)
        self.seconds = seconds
        self.target = target
        self.client_name = client_name or f"tester-{uuid.uuid4().hex[:6]}"
        self.process = None
        self.recordings = {}

    def _path(self, port):
        return self.directory / f"{self.client_name}-{port}.f32"

    def start(self):
        args = [str(BIN / "jack-test-client"), "--client", self.client_name, "--target", self.target,
                "--seconds", str(self.seconds)]
        for port, signal in self.feeds.items():
            args += ["--feed", f"{port}={signal}"]
        for port in self.records:
            args += ["--record", f"{port}={self._path(port)}"]
        self.process = subprocess.Popen(args, env=self.server.client_env(), stdout=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if not line.startswith("rate "):
            _stop(self.process)
            raise RuntimeError("jack-test-client did not start")
        self.rate = int(line.split()[1])
        return self

    def wait_connected(self, timeout=30.0):
        """Waits until every connection exists (the engine's stream ports are up)."""
        deadline = time.monotonic() + timeout
        import selectors
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if selector.select(deadline - time.monotonic()):
                    line = self.process.stdout.readline()
                    if line.strip() == "connected":
                        return
                    if not line:
                        break
        raise TimeoutError("jack-test-client did not connect to the target's ports")

    def stop(self):
        """Stops the client and loads its recordings as numpy float32 arrays."""
        import numpy
        _stop(self.process)
        for port in self.records:
            path = self._path(port)
            self.recordings[port] = (numpy.fromfile(path, dtype=numpy.float32) if path.exists()
                                     else numpy.zeros(0, dtype=numpy.float32))
        return self.recordings

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


@pytest.fixture
def jack_server_factory():
    """Starts servers with given arguments (rate, period) and stops them all after the test."""
    servers = []

    def start(**kwargs):
        server = JackServer(**kwargs).start()
        servers.append(server)
        return server

    yield start
    for server in reversed(servers):
        server.stop()


@pytest.fixture
def jack_server(jack_server_factory):
    """A running 44100 Hz dummy server."""
    return jack_server_factory(rate=44100)


def jack_available():
    return shutil.which("jackd") is not None and (BIN / "jack-test-client").exists()
