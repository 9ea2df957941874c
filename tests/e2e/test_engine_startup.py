# SPDX-License-Identifier: GPL-3.0-or-later
"""The real brisant: start-up with and without a runtime directory, the failure lines of an
unusable one, commands on standard input, and the configuration it leaves behind."""
import json
import os
import pathlib
import pty
import re
import shutil
import stat
import subprocess
import time

import pytest

from engine_process import CONTINUE_LINE, FAILURE_LINE, PROGRESS_LINES, start_engine  # noqa: F401

EXIT = b"RequestExitEvent\r\n"
LOG_LINE = re.compile(rb"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] .*\r$")


def assert_progress_in_order(lines):
    positions = [lines.index(line) for line in PROGRESS_LINES]
    assert positions == sorted(positions), lines


def stop_with_exit_command(engine, command=EXIT):
    """Sends the command, again every 2 s while the engine runs, and expects exit code 0."""
    engine.wait_for_stderr(PROGRESS_LINES[-1])
    deadline = time.monotonic() + 60
    while engine.proc.poll() is None and time.monotonic() < deadline:
        try:
            engine.send(command)
        except BrokenPipeError:
            break
        try:
            engine.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            pass
    assert engine.wait() == 0


def test_without_a_runtime_directory_nothing_is_touched(start_engine):
    engine = start_engine()
    stop_with_exit_command(engine)
    assert_progress_in_order(engine.stderr_lines)
    assert not any(FAILURE_LINE in line for line in engine.stderr_lines)
    # Nor does the plugin host the engine starts: its log goes to the user's data directory.
    assert [p.name for p in start_engine.cwd.iterdir()] == []


def test_runtime_directory_gets_a_log_and_keeps_foreign_settings(start_engine, tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    config = runtime / "config.json"
    config.write_text(json.dumps({"version": 3, "Vst3PluginPanel": {}, "Custom": {"kept": "值"}}, ensure_ascii=False))

    engine = start_engine([runtime, "ignored-second-argument"])
    stop_with_exit_command(engine)

    assert not any(FAILURE_LINE in line for line in engine.stderr_lines)
    log = (runtime / "log" / "tarnel_brisant").read_bytes()
    lines = log.split(b"\n")[:-1]
    assert lines and all(LOG_LINE.match(line) for line in lines), log
    assert b"] Config version not found, updating config.\r\n" in log
    assert json.loads(config.read_text())["Custom"] == {"kept": "值"}
    assert not (runtime / "config.json.tmp").exists()


@pytest.mark.parametrize("layout", ["missing runtime directory", "log is a file", "log file is a directory", "log file is a FIFO"])
def test_unusable_runtime_directory_prints_the_failure_lines_and_runs_on(start_engine, tmp_path, layout):
    runtime = tmp_path / "runtime"
    if layout == "log is a file":
        runtime.mkdir()
        (runtime / "log").write_text("not a folder")
    elif layout == "log file is a directory":
        (runtime / "log" / "tarnel_brisant").mkdir(parents=True)
    elif layout == "log file is a FIFO":
        (runtime / "log").mkdir(parents=True)
        os.mkfifo(runtime / "log" / "tarnel_brisant")
    if runtime.exists():
        (runtime / "config.json").write_text('{"version": 3}')

    engine = start_engine([runtime])
    stop_with_exit_command(engine)

    failure = [i for i, line in enumerate(engine.stderr_lines) if line.startswith(FAILURE_LINE)]
    assert len(failure) == 1, engine.stderr_lines
    assert len(engine.stderr_lines[failure[0]]) > len(FAILURE_LINE)
    assert engine.stderr_lines[failure[0] + 1] == CONTINUE_LINE
    assert_progress_in_order(engine.stderr_lines)
    # No logger and no configuration: the old file is neither migrated nor rewritten.
    assert not any("Config version not found" in line for line in engine.stderr_lines)
    if runtime.exists():
        assert (runtime / "config.json").read_text() == '{"version": 3}'
    else:
        assert not runtime.exists()


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"", "Fail to parse config from "),
        (b"{\"version\": 4, \"Audio\": ", "Fail to parse config from "),
        (b"\x00\xff\xfe binary", "Fail to parse config from "),
        (b"[" * 3_000_000, "Fail to parse config from "),
        (b"[1, 2, 3]", FAILURE_LINE),
        (b"\"just a string\"", FAILURE_LINE),
    ],
    ids=["empty", "truncated", "binary", "huge", "array", "string"],
)
def test_bad_config_is_reported_and_never_lost(start_engine, tmp_path, content, expected):
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    (runtime / "config.json").write_bytes(content)

    engine = start_engine([runtime])
    stop_with_exit_command(engine)

    assert any(expected in line for line in engine.stderr_lines), engine.stderr_lines
    # The engine stores its own sections over the damaged document; the user's file is put aside.
    json.loads((runtime / "config.json").read_text())
    if content:
        assert (runtime / "config.json.bad").read_bytes() == content


UNREAD = "Can not read from specified config path: {} ({}); running on defaults: the file is left as it is"


def seconds_to_port_line(engine, timeout=30):
    """From the start of the process to its port line on standard output."""
    began = time.monotonic()
    while time.monotonic() - began < timeout:
        if any(line.startswith('{ "port": ') for line in engine.stdout_lines):
            return time.monotonic() - began
        assert engine.proc.poll() is None, engine.stderr_lines
        time.sleep(0.005)
    raise AssertionError(f"no port line within {timeout} s; standard error: {engine.stderr_lines[-5:]!r}")


@pytest.mark.parametrize(
    "kind, reason",
    [("FIFO", "it is a FIFO, not a regular file"),
     ("symlink to /dev/zero", "it is a character device, not a regular file"),
     ("100 MB", "it holds 100000000 bytes, more than the 16777216 read at most")],
)
def test_a_config_that_is_no_small_regular_file_is_refused_at_once_and_left_as_it_is(start_engine, tmp_path, kind, reason):
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    config = runtime / "config.json"
    if kind == "FIFO":
        os.mkfifo(config)
    elif kind == "symlink to /dev/zero":
        config.symlink_to("/dev/zero")
    else:
        with open(config, "wb") as out:
            out.write(b'{"version": 4, "Custom": "')
            out.write(b"x" * (100_000_000 - 28))
            out.write(b'"}')
    before = os.lstat(config)

    engine = start_engine([runtime])
    seconds = seconds_to_port_line(engine)
    print(f"{kind}: port line after {seconds:.2f} s")
    assert seconds < 10, "well under 2 s on a quiet machine"
    stop_with_exit_command(engine)

    line = UNREAD.format(config, reason)
    assert sum(line in text for text in engine.stderr_lines) == 1, engine.stderr_lines
    after = os.lstat(config)
    assert (after.st_ino, after.st_mode, after.st_size, after.st_mtime_ns) == \
        (before.st_ino, before.st_mode, before.st_size, before.st_mtime_ns)
    assert "PluginPanel" in json.loads((runtime / "config.json.new").read_text()), "the engine's own settings, beside it"


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="becoming another user needs root")
def test_a_config_the_engine_may_not_read_is_byte_identical_after_exit(tmp_path):
    """As root the engine reads anything, so it runs as nobody here: in a runtime directory it may
    write, the config.json of another user that it may not read must survive the exit, which
    stores the engine's settings beside it."""
    import tempfile
    from engine_process import Engine
    # pytest's folders are root's alone; nobody needs one it can enter.
    base = pathlib.Path(tempfile.mkdtemp(prefix="brisant-nobody-"))
    try:
        for folder in ("runtime", "home", "run", "cwd"):
            (base / folder).mkdir()
            os.chown(base / folder, NOBODY, NOBODY)
        os.chmod(base, 0o755)
        config = base / "runtime" / "config.json"
        content = json.dumps({"version": 4, "PluginPanel": {"slots": {}}, "Front": {"kept": "值"}}, ensure_ascii=False).encode()
        config.write_bytes(content)
        os.chmod(config, 0o600)

        def as_nobody():
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)

        env = dict(os.environ, HOME=str(base / "home"), XDG_RUNTIME_DIR=str(base / "run"),
                   XDG_DATA_HOME=str(base / "home" / "data"), JACK_NO_START_SERVER="1", SHOULD_SUICIDE="false")
        engine = Engine([base / "runtime"], cwd=base / "cwd", env=env, preexec_fn=as_nobody)
        try:
            seconds_to_port_line(engine)
            stop_with_exit_command(engine)
        finally:
            engine.stop()

        assert sum(UNREAD.format(config, "Permission denied") in line for line in engine.stderr_lines) == 1, engine.stderr_lines
        assert config.read_bytes() == content
        assert (os.stat(config).st_uid, stat.S_IMODE(os.stat(config).st_mode)) == (0, 0o600)
        assert (base / "runtime" / "config.json.new").stat().st_uid == NOBODY
    finally:
        shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize(
    "command",
    [b"RequestExitEvent\n", b"  \tRequestExitEvent \r\n"],
    ids=["line feed", "blanks around"],
)
def test_exit_command_variants_stop_the_engine(start_engine, command):
    stop_with_exit_command(start_engine(), command)


@pytest.mark.parametrize(
    "chunk",
    [b"RequestExitEvent\r\nRequestExitEvent\r\n", b"hello\nRequestExitEvent\n",
     b"RequestHideGuiEvent\nRequestExitEvent"],
    ids=["two commands", "text then command", "no final line end"],
)
def test_commands_joined_in_one_write_are_each_carried_out(start_engine, chunk):
    engine = start_engine()
    engine.wait_for_stderr(PROGRESS_LINES[-1])
    engine.send(chunk)
    assert engine.wait(timeout=30) == 0


def test_console_input_is_read_line_by_line(start_engine):
    controller, console = pty.openpty()
    try:
        engine = start_engine(stdin=console)
        engine.wait_for_stderr(PROGRESS_LINES[-1])
        os.write(controller, b"RequestExitEvent extra\n")
        time.sleep(0.5)
        assert engine.proc.poll() is None
        deadline = time.monotonic() + 60
        while engine.proc.poll() is None and time.monotonic() < deadline:
            os.write(controller, b"RequestExitEvent\n")
            try:
                engine.proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        assert engine.wait() == 0
    finally:
        os.close(console)
        os.close(controller)


def test_other_input_is_ignored_until_the_exit_command(start_engine):
    engine = start_engine()
    engine.wait_for_stderr(PROGRESS_LINES[-1])
    ignored = [
        b"RequestExitEvent now\r\n",
        b"RequestExitEvent\x00garbage\r\n",
        b"xRequestExitEvent\r\n",
        b"DidExitEvent\r\n",
        b"RequestStartAudioStreamEvent 1 2 3 4 99999999999\n",
        bytes(range(256)) * 64,
    ]
    for chunk in ignored:
        engine.send(chunk)
    time.sleep(1.0)
    assert engine.proc.poll() is None, engine.stderr_lines
    stop_with_exit_command(engine)


def test_closed_input_pipe_leaves_the_engine_idle(start_engine):
    engine = start_engine()
    engine.wait_for_stderr(PROGRESS_LINES[-1])
    engine.proc.stdin.close()
    assert_idle(engine)


@pytest.mark.parametrize("source", ["/dev/null", "regular file", "closed"])
def test_standard_input_that_is_no_pipe_leaves_the_engine_idle(start_engine, tmp_path, source):
    if source == "regular file":
        commands = tmp_path / "commands.txt"
        commands.write_bytes(EXIT)
        with open(commands, "rb") as stdin:
            engine = start_engine(stdin=stdin)
    elif source == "closed":
        engine = start_engine(stdin=subprocess.DEVNULL, preexec_fn=lambda: os.close(0))
    else:
        engine = start_engine(stdin=subprocess.DEVNULL)
    engine.wait_for_stderr(PROGRESS_LINES[-1])
    assert_idle(engine)


def assert_idle(engine):
    """Alive and not spinning: a busy loop would burn most of a second per second."""
    time.sleep(0.5)
    before = engine.cpu_seconds()
    time.sleep(2.0)
    used = engine.cpu_seconds() - before
    assert engine.proc.poll() is None, engine.stderr_lines
    assert used < 1.0, f"{used:.2f} s of CPU in 2 s"
