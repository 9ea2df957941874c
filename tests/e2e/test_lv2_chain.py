# SPDX-License-Identifier: GPL-3.0-or-later
"""LV2 plugins through the engine's whole plugin chain: x42's stereo balance control, its trim set
to +6.02 dB (a gain of 2) through its stored state, restored into a slot by the engine, processes
WebSocket blocks; the state comes back after an engine restart; the format shows in the status."""
import pathlib
import re
import shutil

import numpy as np
import pytest

from conftest import BIN, PLUGINS
from nng_harness import (EVENT_REPORT, HostHarness, decode_state_text, encode_processor_operation,
                         encode_state_operation, encode_state_text)
from test_host_processing import state_reply
from test_lv2_scan import X42_BALANCE, bundle_folder, scan
from ws_engine import wait_for
from test_plugin_chain import (Client, description_object, engine_env, host_log, host_pids, juce_identifier,  # noqa: F401
                               make_engine,
                               signal_block, stored_config)

pytestmark = pytest.mark.skipif(not X42_BALANCE.is_dir(), reason="x42-plugins is not installed")

TRIM_DB, GAIN = 6.0206, np.float32(2.0)


def with_port(state_text, symbol, value):
    """The plugin's state (a Turtle preset) with one control port set."""
    turtle = decode_state_text(state_text).decode()
    pattern = re.compile(r'(lv2:symbol "%s" ;\s*pset:value )[-0-9.e]+' % symbol)
    assert pattern.search(turtle), turtle
    return encode_state_text(pattern.sub(lambda m: m.group(1) + repr(value), turtle).encode())


@pytest.fixture
def balance(home, tmp_path, monkeypatch):
    """(description, state with the trim at +6.02 dB) of x42's balance, as a host scan lists it.
    The engine's hosts find the bundle in the system's folders."""
    monkeypatch.setenv("LV2_PATH", str(tmp_path / "no-system-lv2"))
    with HostHarness(BIN, tmp_path / "state-host") as host:
        assert host.receive().type == EVENT_REPORT
        _, result = scan(host, [bundle_folder(tmp_path, X42_BALANCE)])
        xml = result.plugins[0]
        host.send(encode_processor_operation(1, 0, xml))
        host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)
        state = with_port(state_reply(host, encode_state_operation(0, 0)).state, "trim", TRIM_DB)
    return xml, state


def stored(xml):
    return {"tag": "PLUGIN", "name": "Stereo Balance Control", "descriptiveName": "Stereo Balance Control",
            "pluginFormatName": "LV2", "uniqueId": 0, "rawXmlStr": xml}


def processes_with_gain(client, slot):
    # The plugin glides to a new gain, so the first block's start is not checked.
    for seed in (1, 2):
        samples = signal_block(2, 4096, seed=seed)
        client.block(slot, samples)
        got_slot, output = client.processed()
        assert got_slot == slot and output.shape == samples.shape
        np.testing.assert_allclose(output[:, 2048:], samples[:, 2048:] * GAIN, rtol=1e-3, atol=1e-6)


def test_a_stored_lv2_slot_and_state_process_blocks_and_survive_a_restart(make_engine, balance):
    xml, state = balance
    engine = make_engine(panel={"slots": {"1": stored(xml)}}, plugin_state={juce_identifier(xml): state})
    client = Client(engine)
    status = client.wait_status(lambda s: "1" in s)
    assert status["1"]["pluginFormatName"] == "LV2" and status["1"]["rawXmlStr"] == xml
    processes_with_gain(client, 1)
    client.close()

    # A new engine on the same folder reads the config.json the first one wrote at its exit.
    assert engine.exit() == 0
    client = Client(make_engine())
    client.wait_status(lambda s: "1" in s)
    processes_with_gain(client, 1)
    client.close()


def renamed_bundle(folder):
    """x42's balance copied into a user's folder under a URI of its own (the same length, in its
    descriptions and its code alike), so that no system folder can stand in for the copy."""
    old, new = b"gareus.org/oss/lv2/balance", b"gareus.org/oss/lv2/balanc2"
    bundle = folder / "balanc2.lv2"
    bundle.mkdir(parents=True)
    for source in X42_BALANCE.iterdir():
        (bundle / source.name).write_bytes(source.read_bytes().replace(old, new))
        shutil.copymode(source, bundle / source.name)
    return bundle


def test_a_slot_from_a_user_lv2_folder_is_kept_while_unknown_and_restored_after_a_scan(
        make_engine, home, tmp_path, monkeypatch):
    monkeypatch.setenv("LV2_PATH", str(tmp_path / "no-system-lv2"))
    user_folder = tmp_path / "my-lv2"
    renamed_bundle(user_folder)
    with HostHarness(BIN, tmp_path / "describing-host") as host:
        assert host.receive().type == EVENT_REPORT
        _, result = scan(host, [user_folder])
    [xml] = [p for p in result.plugins if "balanc2" in p]

    # No host has scanned the folder yet: the load fails, and the user's assignment stays stored.
    engine = make_engine(panel={"slots": {"1": stored(xml)}})
    wait_for(lambda: "Unable to locate plugin with the requested URI" in host_log(engine), 60,
             what="the failed load")
    client = Client(engine)
    assert client.status() == {}
    client.close()
    assert engine.exit() == 0
    assert stored_config(engine)["PluginPanel"]["slots"]["1"]["rawXmlStr"] == xml

    # A scan by a host of this user remembers the folder; the engine's next host restores the slot.
    with HostHarness(BIN, tmp_path / "scanning-host", env={"XDG_DATA_HOME": engine.env["XDG_DATA_HOME"]}) as host:
        assert host.receive().type == EVENT_REPORT
        scan(host, [user_folder])
    client = Client(make_engine())
    status = client.wait_status(lambda s: "1" in s)
    assert status["1"]["rawXmlStr"] == xml
    samples = signal_block(2, 4096)
    client.block(1, samples)
    assert client.processed()[1].shape == samples.shape
    client.close()


LOAD_CRASH = PLUGINS / "lv2" / "brisant-load-crash.lv2"  # instantiating it kills the host


def test_a_plugin_that_crashes_its_first_load_is_blacklisted_and_skipped_by_the_next_restore(
        make_engine, home, tmp_path, monkeypatch):
    monkeypatch.setenv("LV2_PATH", str(LOAD_CRASH.parent))
    with HostHarness(BIN, tmp_path / "scanning-host") as host:
        assert host.receive().type == EVENT_REPORT
        _, result = scan(host, [LOAD_CRASH.parent])  # its metadata lists; no code of it runs
    [crasher] = result.plugins
    chain = {"slots": {"0": description_object("BrisantGain"),
                       "1": {**stored(crasher), "name": "Brisant Load Crash"}}}

    engine = make_engine(panel=chain, env={"LV2_PATH": str(LOAD_CRASH.parent)})
    wait_for(lambda: not host_pids(engine) and "Success load plugin: BrisantGain" in host_log(engine), 60,
             what="the host's crash in the restore")
    assert "Blacklisted" not in host_log(engine)
    assert engine.exit() == 0

    # The next host blacklists it with its reason, and the restore loads the rest without it.
    again = make_engine(env={"LV2_PATH": str(LOAD_CRASH.parent)})
    client = Client(again)
    status = client.wait_status(lambda s: "0" in s)
    reason = "Brisant Load Crash crashed the plugin host while being loaded"
    data = pathlib.Path(again.env["XDG_DATA_HOME"]) / "Brisant4"
    assert f"|-> Blacklisted Brisant Load Crash (urn:brisant:test:load-crash): {reason}" in (data / "doscan.txt").read_text()
    wait_for(lambda: f"Failed to create plugin instance: it is blacklisted: {reason}" in host_log(again), 30,
             what="the refused load")
    assert client.status().keys() == {"0"} and status.keys() == {"0"}
    assert len(host_pids(again)) == 1
    client.close()
