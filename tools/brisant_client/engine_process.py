# SPDX-License-Identifier: GPL-3.0-or-later
"""Starting build/bin/brisant on a runtime directory and reading the port it announces.

    with EngineProcess(runtime_dir) as engine:   # SHOULD_SUICIDE=false unless env says otherwise
        port = engine.port

The environment is os.environ with `env` on top; with countdown=True the engine's
self-termination countdown is left to that environment instead of being switched off.
"""
import os
import pathlib
import re
import subprocess
import sys
import threading

from .errors import EngineNotRunning

ROOT = pathlib.Path(__file__).resolve().parents[2]
PORT_LINE = re.compile(r'^\{ "port": (\d+) \}$')
START_TIMEOUT = 30.0


def default_binary():
    """The engine of the checkout's build folder (or $BRISANT_BUILD_DIR); an installed client
    outside a checkout takes the installed engine beside its own command."""
    build = pathlib.Path(os.environ.get("BRISANT_BUILD_DIR", ROOT / "build"))
    binary = build / "bin" / "brisant"
    if "BRISANT_BUILD_DIR" not in os.environ and not binary.exists():
        installed = pathlib.Path(sys.argv[0]).resolve().parent / "brisant"
        if installed.exists():
            return installed
    return binary


class EngineProcess:
    """One engine process; its standard output is followed on a thread (the port line, and the
    lines kept in `stdout_lines`), its standard error goes where `stderr` says."""

    def __init__(self, runtime, binary=None, env=None, stderr=None, countdown=False):
        self.runtime = pathlib.Path(runtime).resolve()
        self.binary = pathlib.Path(binary) if binary else default_binary()
        # A client that starts the engine for itself stops it too: the self-termination countdown
        # is for a front-end that may vanish, so it is off unless the caller's environment asks.
        self.env = {**({} if countdown else {"SHOULD_SUICIDE": "false"}), **os.environ, **(env or {})}
        self.stderr = stderr
        self.process = None
        self.port = None
        self.stdout_lines = []
        self._port_seen = threading.Event()
        self._lock = threading.Lock()

    def start(self, timeout=START_TIMEOUT):
        if not self.binary.exists():
            raise EngineNotRunning(f"cannot start the engine: {self.binary} does not exist (build it with scripts/build)")
        self.runtime.mkdir(parents=True, exist_ok=True)
        try:
            # The working directory is the runtime directory: the plugin host writes its log and
            # the settings window its imgui.ini there, not wherever the client was started.
            self.process = subprocess.Popen([str(self.binary), str(self.runtime)], env=self.env, cwd=self.runtime,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=self.stderr)
        except OSError as exc:
            raise EngineNotRunning(f"cannot start the engine {self.binary}: {exc}") from None
        threading.Thread(target=self._follow_stdout, daemon=True).start()
        self._port_seen.wait(timeout)
        if self.port is None:
            code = self.process.poll()
            self.stop()
            if code is not None:
                raise EngineNotRunning(f"the engine ended with exit code {code} before it listened")
            raise EngineNotRunning(f"the engine announced no port within {timeout:g} s")
        return self

    def _follow_stdout(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self.stdout_lines.append(line)
            match = PORT_LINE.match(line)
            if match and self.port is None:
                self.port = int(match.group(1))
                self._port_seen.set()
        self._port_seen.set()

    def lines(self):
        with self._lock:
            return list(self.stdout_lines)

    def request_exit(self):
        """Asks for an orderly shutdown on standard input (the stream closes, settings are kept)."""
        try:
            self.process.stdin.write(b"RequestExitEvent\n")
            self.process.stdin.flush()
        except OSError:
            pass

    def wait(self, timeout=None):
        return self.process.wait(timeout)

    @property
    def returncode(self):
        return self.process.poll() if self.process else None

    def stop(self, timeout=20.0):
        """An orderly exit first; terminate, then kill, when the engine does not end in time."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.request_exit()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.terminate()
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        return self.process.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
