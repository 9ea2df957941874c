# SPDX-License-Identifier: GPL-3.0-or-later
"""A headless PipeWire desktop audio server as a real audio device, private to the tests.

Usage in a test module::

    from pipewire_server import PipeWireServer, pipewire_available, pipewire_server  # noqa: F401

    def test_something(pipewire_server, tmp_path):      # one server per module, restarted if a test stopped it
        env = pipewire_server.client_env(route="alsa")  # or route="jack": PipeWire's libjack
        ...start brisant with env...
        with pipewire_server.feed(tmp_path, frequency=1000):        # a sine into the virtual source
            with pipewire_server.record_sink(tmp_path) as recorder:  # the null sink's monitor
                ...
        samples = recorder.samples                      # numpy float32, (frames, 2) at 48000 Hz

Each server lives in a folder of its own: XDG_RUNTIME_DIR (PipeWire's socket), XDG_CONFIG_HOME
(the drop-in below), XDG_STATE_HOME (WirePlumber's remembered defaults), and a session D-Bus of
its own (WirePlumber needs one). Nothing reaches the machine's own audio: its clients find this
server only through that runtime folder, and it has no device of the machine (the dummy and the
null nodes only), so servers of several test processes run side by side.

The drop-in sets the graph's smallest cycle to 1024 frames (see there) and creates a null sink "brisant-sink" (Audio/Sink, its monitor ports record what the
engine plays) and a virtual source "brisant-source" (Audio/Source/Virtual, fed by pw-cat), both
stereo; WirePlumber makes them the default sink and source. The graph runs at 48000 Hz.

ALSA's "default" device goes to PipeWire (pipewire-alsa's configuration), so the ALSA route needs
nothing but the runtime folder; the JACK route loads PipeWire's libjack in place of JACK's (as
pw-jack does). stop() and start() again stand in for a server that dies and comes back.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

import pytest

from jack_server import _stop

PIPEWIRE_JACK_LIBS = pathlib.Path("/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack")
RATE = 48000
SINK = "brisant-sink"
SOURCE = "brisant-source"

_DROP_IN = """\
context.properties = {
    # Not a real-time process here, and the test machines are loaded: fewer, larger graph cycles
    # (21 ms) keep the graph itself from falling behind, as real-time scheduling would.
    default.clock.min-quantum = 1024
}
context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "%(sink)s"
               node.description = "Brisant Test Sink" media.class = Audio/Sink
               audio.position = [ FL FR ] monitor.channel-volumes = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "%(source)s"
               node.description = "Brisant Test Source" media.class = Audio/Source/Virtual
               audio.position = [ FL FR ] } }
]
""" % {"sink": SINK, "source": SOURCE}


def pipewire_available():
    return all(shutil.which(tool) for tool in ("pipewire", "wireplumber", "pw-cat", "pw-link", "dbus-daemon"))


class PipeWireServer:
    """pipewire + wireplumber on a private session bus, in a private folder."""

    def __init__(self, directory=None):
        self.root = pathlib.Path(directory or tempfile.mkdtemp(prefix="brisant-pw-"))
        self._owns_root = directory is None
        self.runtime = self.root / "run"
        self.config = self.root / "config"
        self.state = self.root / "state"
        for path in (self.runtime, self.config / "pipewire" / "pipewire.conf.d", self.state):
            path.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)
        (self.config / "pipewire" / "pipewire.conf.d" / "brisant-test.conf").write_text(_DROP_IN)
        self.bus = None
        self.pipewire = None
        self.wireplumber = None
        self.env = {}

    def client_env(self, base=None, route="alsa"):
        """The environment of a client of this server. route "jack" puts PipeWire's libjack first;
        route "alsa" keeps JACK's own library, which finds no JACK server."""
        env = {**(os.environ if base is None else base), **self.env}
        if route == "jack":
            env["LD_LIBRARY_PATH"] = ":".join(filter(None, [str(PIPEWIRE_JACK_LIBS), env.get("LD_LIBRARY_PATH")]))
            env.pop("JACK_DEFAULT_SERVER", None)
        else:
            env["JACK_DEFAULT_SERVER"] = f"brisant-none-{uuid.uuid4().hex[:8]}"
            env["JACK_NO_START_SERVER"] = "1"
        return env

    def route(self, route):
        """The route as a server that engine_on takes (its client_env(base))."""
        return _Route(self, route)

    def start(self, timeout=20.0):
        if self.bus is None:
            self._start_bus()
        self.env.update({"XDG_RUNTIME_DIR": str(self.runtime), "XDG_CONFIG_HOME": str(self.config),
                         "XDG_STATE_HOME": str(self.state), "PIPEWIRE_RUNTIME_DIR": str(self.runtime)})
        self.env.pop("PIPEWIRE_REMOTE", None)
        log = open(self.root / "pipewire.log", "ab")
        self.pipewire = subprocess.Popen(["pipewire"], env=self._server_env(), stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL)
        self._wait(lambda: (self.runtime / "pipewire-0").exists(), timeout, "pipewire's socket")
        self.wireplumber = subprocess.Popen(["wireplumber"], env=self._server_env(), stdout=log, stderr=log,
                                            stdin=subprocess.DEVNULL)
        # Ready once WirePlumber has chosen our nodes as the defaults: clients then link by themselves.
        self._wait(lambda: all(name in self._metadata() for name in (SINK, SOURCE)), timeout, "the default nodes")
        return self

    def _start_bus(self):
        address = f"unix:path={self.runtime}/bus"
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={address}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self._wait(lambda: (self.runtime / "bus").exists(), 10.0, "the session bus")

    def _server_env(self):
        env = {**os.environ, **self.env}
        env.pop("LD_LIBRARY_PATH", None)
        return env

    def _metadata(self):
        try:
            return subprocess.run(["pw-metadata", "0"], env=self._server_env(), capture_output=True, text=True,
                                  timeout=5).stdout
        except subprocess.TimeoutExpired:
            return ""

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for process in (self.pipewire, self.wireplumber, self.bus):
                if process is not None and process.poll() is not None:
                    raise RuntimeError(f"{process.args[0]} exited with {process.returncode} while waiting for {what}"
                                       f" (log: {self.root / 'pipewire.log'})")
            if predicate():
                return
            time.sleep(0.1)
        raise RuntimeError(f"PipeWire: no {what} within {timeout} s (log: {self.root / 'pipewire.log'})")

    def running(self):
        return self.pipewire is not None and self.pipewire.poll() is None

    def stop(self):
        """Stops the server (the bus stays for a later start): pipewire first, as when it dies."""
        _stop(self.pipewire)
        _stop(self.wireplumber)
        self.wireplumber = self.pipewire = None
        for stale in self.runtime.glob("pipewire-0*"):
            stale.unlink(missing_ok=True)

    def close(self):
        self.stop()
        _stop(self.bus)
        self.bus = None
        if self._owns_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def links(self):
        return subprocess.run(["pw-link", "-l"], env=self._server_env(), capture_output=True, text=True,
                              timeout=10).stdout

    def link(self, output, input_, timeout=10.0):
        """pw-link output input, retried until both ports exist."""
        deadline = time.monotonic() + timeout
        while True:
            result = subprocess.run(["pw-link", output, input_], env=self._server_env(), capture_output=True,
                                    text=True, timeout=10)
            if result.returncode == 0 or "File exists" in result.stderr:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"pw-link {output} {input_}: {result.stderr.strip()}")
            time.sleep(0.1)

    def feed(self, directory, frequency=1000.0, amplitude=0.5, seconds=120):
        return Feeder(self, directory, frequency, amplitude, seconds)

    def record_sink(self, directory):
        return SinkRecorder(self, directory)


class _Route:
    def __init__(self, server, route):
        self.server = server
        self.name = route

    def client_env(self, base):
        return self.server.client_env(base, route=self.name)


class Feeder:
    """pw-cat playing a mono sine into both channels of the virtual source."""

    def __init__(self, server, directory, frequency, amplitude, seconds):
        import numpy
        import soundfile
        self.server = server
        self.name = f"brisant-feeder-{uuid.uuid4().hex[:6]}"
        self.path = pathlib.Path(directory) / f"{self.name}.wav"
        t = numpy.arange(int(seconds * RATE)) / RATE
        soundfile.write(self.path, (amplitude * numpy.sin(2 * numpy.pi * frequency * t)).astype(numpy.float32),
                        RATE, subtype="FLOAT")
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(
            ["pw-cat", "--playback", "--target", "0", "-P", f"{{ node.name = {self.name} }}", str(self.path)],
            env=self.server._server_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL)
        for channel in ("FL", "FR"):
            self.server.link(f"{self.name}:output_MONO", f"{SOURCE}:input_{channel}")
        return self

    def __exit__(self, *exc):
        _stop(self.process)


class SinkRecorder:
    """pw-cat recording the null sink's monitor (stereo float at 48000 Hz) into a WAV file."""

    def __init__(self, server, directory):
        self.server = server
        self.name = f"brisant-recorder-{uuid.uuid4().hex[:6]}"
        self.path = pathlib.Path(directory) / f"{self.name}.wav"
        self.process = None
        self.samples = None

    def __enter__(self):
        self.process = subprocess.Popen(
            ["pw-cat", "--record", "--target", "0", "-P", f"{{ node.name = {self.name} }}", "--rate", str(RATE),
             "--channels", "2", "--format", "f32", str(self.path)],
            env=self.server._server_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL)
        for channel in ("FL", "FR"):
            self.server.link(f"{SINK}:monitor_{channel}", f"{self.name}:input_{channel}")
        return self

    def __exit__(self, *exc):
        import soundfile
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # pw-cat closes the file (its header) on SIGINT
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.samples = soundfile.read(self.path, dtype="float32", always_2d=True)[0] if self.path.exists() else None


@pytest.fixture(scope="module")
def pipewire_module_server(tmp_path_factory):
    server = PipeWireServer(tmp_path_factory.mktemp("pipewire"))
    server.start()
    yield server
    server.close()


@pytest.fixture
def pipewire_server(pipewire_module_server):
    """The module's server, running (started again when an earlier test stopped it)."""
    if not pipewire_module_server.running():
        pipewire_module_server.start()
    return pipewire_module_server
