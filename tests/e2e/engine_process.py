# SPDX-License-Identifier: GPL-3.0-or-later
"""Starting the real brisant for end-to-end tests: a running engine with its standard streams,
stopped on every path out of a test."""
import os
import pathlib
import queue
import signal
import subprocess
import threading
import time

import pytest

from conftest import BIN

PROGRESS_LINES = [
    "Init ConfigService...",
    "Init Runtime Directory...",
    "Init Event System...",
    "Init Plugin System...",
    "Init Audio System...",
]
FAILURE_LINE = "Fail to initialize config and logging system, reason: "
CONTINUE_LINE = "  ...Continue"


class Engine:
    """One brisant process. Standard error is collected line by line on a thread so that tests
    can wait for a line with a deadline."""

    def __init__(self, args=(), cwd=None, stdin=subprocess.PIPE, env=None, preexec_fn=None):
        self.proc = subprocess.Popen(
            [str(BIN / "brisant"), *[str(a) for a in args]],
            cwd=cwd,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            preexec_fn=preexec_fn,
        )
        self.stderr_lines = []
        self.stdout_lines = []
        self._stderr_queue = queue.Queue()
        self._readers = [
            threading.Thread(target=self._collect, args=(self.proc.stderr, self.stderr_lines, self._stderr_queue), daemon=True),
            threading.Thread(target=self._collect, args=(self.proc.stdout, self.stdout_lines, None), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _collect(stream, lines, line_queue):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            if line_queue is not None:
                line_queue.put(line)

    def wait_for_stderr(self, text, timeout=60):
        """Waits until a standard-error line contains text; returns that line."""
        deadline = time.monotonic() + timeout
        for line in list(self.stderr_lines):
            if text in line:
                return line
        while time.monotonic() < deadline:
            try:
                line = self._stderr_queue.get(timeout=0.1)
            except queue.Empty:
                if self.proc.poll() is not None and self._stderr_queue.empty():
                    break
                continue
            if text in line:
                return line
        raise AssertionError(f"no stderr line containing {text!r}; got {self.stderr_lines!r}")

    def send(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait(self, timeout=60):
        code = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=5)
        return code

    def cpu_seconds(self):
        fields = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


@pytest.fixture
def start_engine(home, tmp_path):
    """Starts brisant processes (working directory: a fresh folder) and stops them all at the end.
    The engine never starts a sound server of its own and does not abort itself for want of a
    WebSocket client while a test runs."""
    engines = []
    cwd = tmp_path / "cwd"
    cwd.mkdir()

    def start(args=(), stdin=subprocess.PIPE, extra_env=None, preexec_fn=None):
        env = dict(os.environ, JACK_NO_START_SERVER="1", SHOULD_SUICIDE="false")
        env.update(extra_env or {})
        engine = Engine(args, cwd=cwd, stdin=stdin, env=env, preexec_fn=preexec_fn)
        engines.append(engine)
        return engine

    start.cwd = cwd
    yield start
    for engine in engines:
        engine.stop()
