# SPDX-License-Identifier: GPL-3.0-or-later
"""Shared fixtures of the end-to-end tests: where the built programs are, and an isolated HOME
so that trace rings and host settings never touch the developer's own files. The client library
(tools/brisant_client) is importable from every test."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
BUILD = pathlib.Path(os.environ.get("BRISANT_BUILD_DIR", ROOT / "build"))
BIN = BUILD / "bin"
PLUGINS = BUILD / "plugins"


def pytest_configure(config):
    """Private JACK files for the whole session (each xdist worker is a session of its own), taken
    while pytest still runs a single thread."""
    config.addinivalue_line("markers", "alone: the test needs the whole machine (it measures timing, or its "
                                       "fixture cannot share); scripts/test runs these one by one after the "
                                       "parallel run")
    import jack_server
    jack_server.isolate_jack_files()


def ring_folder(home):
    """The trace rings' folder of an engine whose HOME is `home`: its XDG_RUNTIME_DIR, private
    to the test (the default, /dev/shm, is shared by every engine on the machine)."""
    path = pathlib.Path(home) / "run"
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    return path


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh HOME for the programs under test (JUCE's application-data folder is ~/.config),
    with the runtime folder of the trace rings in it."""
    path = tmp_path / "home"
    (path / ".config").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(path))
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(ring_folder(path)))
    # Brisant4 keeps its log and scan trace in the user's data directory.
    monkeypatch.setenv("XDG_DATA_HOME", str(path / ".local" / "share"))
    return path
