# SPDX-License-Identifier: GPL-3.0-or-later
"""LV2 plugins in Brisant4's scan, driven over nng as the engine drives it: Debian's LSP and x42
bundles are listed with their names and manufacturers beside the VST3 test plugins, in one job."""
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from conftest import BIN, PLUGINS
from nng_harness import SCAN_PROGRESS, SCAN_RESULT, EVENT_REPORT, HostHarness, encode_scan
from test_scan_host import by_name

LV2 = pathlib.Path("/usr/lib/lv2")
LSP, X42_BALANCE, X42_FIL4 = LV2 / "lsp-plugins.lv2", LV2 / "balance.lv2", LV2 / "fil4.lv2"
TRIPLE = PLUGINS / "scan" / "good"

pytestmark = pytest.mark.skipif(not (LSP.is_dir() and X42_BALANCE.is_dir()),
                                reason="lsp-plugins-lv2 and x42-plugins are not installed")


def bundle_folder(tmp_path, *bundles):
    """A folder holding links to just these bundles, as a user's own LV2 folder would."""
    folder = tmp_path / "lv2"
    folder.mkdir()
    for bundle in bundles:
        (folder / bundle.name).symlink_to(bundle)
    return folder


@pytest.fixture
def host(home, tmp_path, monkeypatch):
    # The system's folders are not searched: the scan sees only what the test gives it.
    monkeypatch.setenv("LV2_PATH", str(tmp_path / "no-system-lv2"))
    with HostHarness(BIN, tmp_path / "host") as harness:
        assert harness.receive().type == EVENT_REPORT
        yield harness


def scan(host, paths, timeout=240.0):
    host.send(encode_scan(0, 0, [str(p) for p in paths]))
    messages = host.receive_until(lambda m: m.type == SCAN_RESULT, timeout)
    return messages[:-1], messages[-1]


def test_one_job_lists_lsp_x42_and_vst3_plugins(host, tmp_path):
    folder = bundle_folder(tmp_path, LSP, X42_BALANCE, X42_FIL4)
    started = time.monotonic()
    progress, result = scan(host, [TRIPLE, folder])
    print(f"scanned in {time.monotonic() - started:.1f} s")

    found = by_name(result.plugins)
    formats = {name: attributes["format"] for name, attributes in found.items()}
    assert formats["Scan Triple 1"] == "VST3"

    lv2 = {name: attributes for name, attributes in found.items() if attributes["format"] == "LV2"}
    by_uri = {a["file"]: a for a in lv2.values()}
    lsp = [a for uri, a in by_uri.items() if uri.startswith("http://lsp-plug.in/")]
    x42 = [a for uri, a in by_uri.items() if uri.startswith("http://gareus.org/oss/lv2/")]
    assert len(lsp) > 100 and len(x42) >= 3, sorted(by_uri)
    assert {a["manufacturer"] for a in lsp} == {"LSP LV2"}
    assert {a["manufacturer"] for a in x42} == {"Robin Gareus"}
    balance = by_uri["http://gareus.org/oss/lv2/balance"]
    assert (balance["name"], balance["numInputs"], balance["numOutputs"]) == ("Stereo Balance Control", "2", "2")
    # A plugin is named by its URI, not by a file.
    assert all(a["file"].startswith(("http://", "https://", "urn:")) for a in lv2.values())
    assert all(a["name"] for a in lv2.values())

    # One progress view for both formats, never going back.
    assert progress and all(m.type == SCAN_PROGRESS for m in progress)
    assert [m.progress for m in progress] == sorted(m.progress for m in progress)
    assert any(m.scanning.endswith(".lv2") for m in progress)  # a bundle at a time


def test_lv2_folders_outside_the_scan_are_not_listed(host, tmp_path):
    folder = bundle_folder(tmp_path, X42_BALANCE)
    _, result = scan(host, [folder])
    lv2 = [a for a in by_name(result.plugins).values() if a["format"] == "LV2"]
    assert [a["file"] for a in lv2] == ["http://gareus.org/oss/lv2/balance"]


# Plugins the old scan, which ran each plugin in the worker, lost to crashed workers: every one
# with CV ports (blop, fomp), swh's allpass, comb, delay and IIR plugins, x42's crossfader.
ONCE_CRASHED = ["http://drobilla.net/plugins/blop/adsr", "http://drobilla.net/plugins/blop/sequencer_16",
                "http://drobilla.net/plugins/fomp/mvclpf1", "http://drobilla.net/plugins/fomp/saw_vco",
                "http://plugin.org.uk/swh-plugins/allpass_c", "http://plugin.org.uk/swh-plugins/allpass_n",
                "http://plugin.org.uk/swh-plugins/delay_l", "http://plugin.org.uk/swh-plugins/delay_n",
                "http://plugin.org.uk/swh-plugins/comb_c", "http://plugin.org.uk/swh-plugins/lowpass_iir",
                "http://gareus.org/oss/lv2/xfade"]


def lv2ls(folder):
    """The URIs lilv's own lister finds in the folder."""
    listed = subprocess.run(["lv2ls"], env={**os.environ, "LV2_PATH": str(folder)}, check=True,
                            capture_output=True, text=True, timeout=120).stdout
    return set(listed.split())


@pytest.mark.skipif(not shutil.which("lv2ls"), reason="lilv-utils is not installed")
def test_a_scan_of_the_whole_system_lv2_folder_lists_what_lilv_lists_in_seconds(host):
    started = time.monotonic()
    _, result = scan(host, [LV2], timeout=900.0)
    seconds = time.monotonic() - started
    lv2 = {a["file"] for a in by_name(result.plugins).values() if a["format"] == "LV2"}
    bundles = [b for b in LV2.iterdir() if (b / "manifest.ttl").is_file()]
    print(f"{len(lv2)} LV2 plugins of {len(bundles)} bundles in {seconds:.1f} s ({len(lv2) / seconds:.0f} a second)")

    assert host.process.poll() is None
    log = host.log_text()
    assert "Connection lost: the connection with subprocess worker is lost" not in log
    assert "Timeout waiting response from subprocess worker" not in log
    # Everything lilv lists is listed, but for plugins lilv itself finds ill-described, each with
    # its reason in the scan trace.
    trace = (host.data_dir / "doscan.txt").read_text()
    missing = {uri for uri in lv2ls(LV2) - lv2 if f"not listed: {uri}: " not in trace}
    assert not missing
    assert set(ONCE_CRASHED) <= lv2
