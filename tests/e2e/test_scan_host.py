# SPDX-License-Identifier: GPL-3.0-or-later
"""Plugin scanning in Brisant4, driven over nng as the engine drives it: scans through worker
processes, progress and results, crashing and hanging plugin files, stop and clear requests."""
import pathlib
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import BIN, PLUGINS
from nng_harness import (EVENT_REPORT, SCAN_PROGRESS, SCAN_RESULT, HostHarness, describe_plugin,
                         encode_scan)

SCAN = PLUGINS / "scan"
GOOD, NESTED = SCAN / "good", SCAN / "good" / "nested"
TRIPLE = GOOD / "ScanTriple.vst3"
WAVESHELL = NESTED / "WaveShell-ScanTest.vst3"
EMPTY = NESTED / "ScanEmpty.vst3"
CRASH = SCAN / "crash" / "ScanCrash.vst3"
HANG = SCAN / "hang" / "ScanHang.vst3"

START, CLEAR, STOP = 0, 1, 2
FOUND_ONE = "[Brisant4] Found one: "
SETTINGS = pathlib.Path(".Juce Audio Plugin Host") / "Juce Audio Plugin Host.settings"


@pytest.fixture
def host(home, tmp_path):
    with HostHarness(BIN, tmp_path / "host") as harness:
        assert harness.receive().type == EVENT_REPORT
        yield harness


def scan(host, paths, format=0, timeout=60.0):
    """Starts a scan and returns (progress messages, the result)."""
    host.send(encode_scan(START, format, [str(p) for p in paths]))
    messages = host.receive_until(lambda m: m.type == SCAN_RESULT, timeout)
    assert all(m.type == SCAN_PROGRESS for m in messages[:-1])
    return messages[:-1], messages[-1]


def request(host, action):
    host.send(encode_scan(action))
    return host.receive_until(lambda m: m.type == SCAN_RESULT)[-1]


def plugin(text):
    element = ET.fromstring(text.encode())
    assert element.tag == "PLUGIN"
    return element.attrib


def by_name(plugins):
    return {attributes["name"]: attributes for attributes in map(plugin, plugins)}


def expected_plugins(*bundles):
    """Descriptions of the bundles' classes as an in-process scan makes them."""
    return {attributes["name"]: attributes
            for bundle in bundles for attributes in map(plugin, describe_plugin(BIN, bundle))}


def same_description(found, expected):
    volatile = {"infoUpdateTime"}  # when the description was made
    return {k: v for k, v in found.items() if k not in volatile} == \
        {k: v for k, v in expected.items() if k not in volatile}


def wait_for_file_text(path, text, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not (path.exists() and text in path.read_text(errors="replace")):
        assert time.monotonic() < deadline, f"{text!r} never appeared in {path}"
        time.sleep(0.05)


def log_count(host, line):
    return host.log_text().count(line)


def scanner_workers(host):
    """Live scanner-worker children of the host."""
    workers = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
            cmdline = (stat.parent / "cmdline").read_bytes().split(b"\0")
        except (OSError, IndexError):
            continue
        if int(fields[1]) == host.process.pid and fields[0] != "Z" and len(cmdline) > 1 \
                and cmdline[1].startswith(b"--pluginScannerProcess:"):
            workers.append(int(stat.parent.name))
    return workers


def found_one_documents(host):
    text = (host.workdir / "stdout.txt").read_text(errors="replace")
    return [ET.fromstring(part.encode()) for part in text.split(FOUND_ONE)[1:]]


def test_scan_reports_progress_and_lists_every_good_plugin(host, home, tmp_path):
    # Duplicate and nested folders, one of them given twice: each file is scanned once. Missing
    # folders (and an empty path) are logged and add nothing.
    missing = tmp_path / "missing"
    progress, result = scan(host, [GOOD, NESTED, GOOD, missing, ""])

    assert result.format == 0
    found = by_name(result.plugins)
    expected = expected_plugins(TRIPLE, WAVESHELL)
    assert sorted(found) == ["Scan Triple 1", "Scan Triple 2", "Scan Triple 3", "WaveShell Test 1"]
    for name, attributes in found.items():
        assert same_description(attributes, expected[name]), name
        assert attributes["manufacturer"] == "Brisant Test" and attributes["category"] == "Fx|Delay"

    # The slow WaveShell file is on screen while it is scanned; what was found shows up.
    assert progress, "no progress while scanning"
    assert any("WaveShell" in m.scanning for m in progress)
    assert all(0.0 <= m.progress <= 1.0 for m in progress)
    assert [m.progress for m in progress] == sorted(m.progress for m in progress)

    # One worker served every file; each class was announced before the file's list.
    assert log_count(host, "Subprocess started!") == 1
    for bundle in (TRIPLE, WAVESHELL, EMPTY):
        assert log_count(host, f"Trying to scan {bundle}") == 1
    documents = found_one_documents(host)
    triple = [d for d in documents if len(d) and d[0].get("file") == str(TRIPLE)]
    assert [d.tag for d in triple] == ["INTERLIST"] * 3 + ["LIST"]
    assert len(triple[-1]) == 3
    assert [d for d in documents if d.tag == "LIST" and len(d) == 0], "the empty module's list"
    for line in ["Starting plugin scan: ", str(GOOD), f' - path: "{GOOD}" does exist.', "Starting scan...",
                 f' - path: "{missing}" does not exist.', ' - path: "" does not exist.', "Stopping scan..."]:
        assert line in host.log_text()

    # Saved on every change, in the library's own list format.
    wait_for_file_text(home / SETTINGS, "Scan Triple 2")
    assert 'name="pluginList"' in (home / SETTINGS).read_text()

    # Files whose entries are up to date are not scanned again; the result is the whole list.
    _, again = scan(host, [GOOD])
    assert sorted(by_name(again.plugins)) == sorted(found)
    assert log_count(host, f"Trying to scan {TRIPLE}") == 1

    # A non-zero format continues the finished scan: nothing new to scan, the format is echoed.
    _, continued = scan(host, [], format=2)
    assert continued.format == 2 and sorted(by_name(continued.plugins)) == sorted(found)
    assert log_count(host, "Trying to scan ") == 4  # the empty module was rescanned once

    # An unknown action is logged and answered with nothing.
    host.send(encode_scan(7))
    host.wait_for_log(" - action: type(7)")
    host.send(encode_scan(CLEAR))
    assert host.receive().type == SCAN_RESULT


def test_scan_survives_a_crashing_plugin_and_blacklists_it(host):
    # Files are scanned from the last folder backwards: the crash comes first, good files follow.
    _, result = scan(host, [GOOD, CRASH.parent])

    assert sorted(by_name(result.plugins)) == ["Scan Triple 1", "Scan Triple 2", "Scan Triple 3", "WaveShell Test 1"]
    assert log_count(host, "Connection lost: the connection with subprocess worker is lost") == 1
    # The crash ended the first worker; whichever file came next started a new one.
    assert log_count(host, "Subprocess started!") == 2
    assert host.process.poll() is None

    # Blacklisted for the rest of this host run: the next scan skips it.
    _, again = scan(host, [CRASH.parent])
    assert sorted(by_name(again.plugins)) == sorted(by_name(result.plugins))
    assert log_count(host, f"Trying to scan {CRASH}") == 1


def test_new_host_run_starts_with_no_known_plugins(home, tmp_path):
    with HostHarness(BIN, tmp_path / "first") as first:
        assert first.receive().type == EVENT_REPORT
        _, result = scan(first, [TRIPLE.parent])
        assert len(result.plugins) == 4
        # The list is saved when the message thread hears of the change, just after the result.
        wait_for_file_text(home / SETTINGS, 'name="pluginList"')

    with HostHarness(BIN, tmp_path / "second") as second:
        assert second.receive().type == EVENT_REPORT
        assert request(second, STOP).plugins == []


def test_hanging_plugin_stop_clear_and_concurrent_start(host):
    # The good files are scanned first, the hanging one last.
    host.send(encode_scan(START, 0, [str(HANG.parent), str(GOOD)]))
    host.wait_for_log("Timeout waiting response from subprocess worker", timeout=40)
    known = ["Scan Triple 1", "Scan Triple 2", "Scan Triple 3", "WaveShell Test 1"]
    hung_workers = scanner_workers(host)
    assert len(hung_workers) == 1

    # A second start is refused without a reply; a clear keeps the list but still answers.
    host.send(encode_scan(START, 0, [str(GOOD)]))
    host.wait_for_log("Scan already in progress")
    host.send(encode_scan(CLEAR))
    messages = host.receive_until(lambda m: m.type == SCAN_RESULT)
    assert all(m.type == SCAN_PROGRESS for m in messages[:-1])
    waiting = [m for m in messages[:-1] if m.scanning == str(HANG)]
    assert waiting and all(m.progress == 0.75 and m.found in known for m in waiting)
    assert sorted(by_name(messages[-1].plugins)) == known

    # Stop: the immediate reply, then the job's own result once the worker wait times out.
    host.send(encode_scan(STOP))
    assert sorted(by_name(host.receive_until(lambda m: m.type == SCAN_RESULT)[-1].plugins)) == known
    host.wait_for_log("Stopping plugin scan")
    job_result = host.receive_until(lambda m: m.type == SCAN_RESULT, timeout=30)[-1]
    assert sorted(by_name(job_result.plugins)) == known
    host.wait_for_log("Stopping scan...")
    assert log_count(host, "Timeout waiting response from subprocess worker") >= 2
    # Told to exit, the job did not blame the file; its worker stays until the scan is replaced.
    assert log_count(host, "Connection lost") == 0
    assert scanner_workers(host) == hung_workers

    # An empty scan replaces the directory scanner (which ends the stuck worker), still reports
    # progress until it ends, and answers with the current list.
    _, empty = scan(host, [])
    assert sorted(by_name(empty.plugins)) == known
    assert scanner_workers(host) == []

    # Clear while idle empties the list.
    assert request(host, CLEAR).plugins == []
    host.wait_for_log("Clearing known plugins")
    assert host.process.poll() is None
