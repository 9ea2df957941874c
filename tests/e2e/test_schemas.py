# SPDX-License-Identifier: GPL-3.0-or-later
"""The JSON the real engine sends and writes, validated against the published schemas of
docs/schema/: every plugin status and audio status it sends (on a JACK stream with a plugin in a
slot, and without any sound device), and the config.json it writes. The device-change message
comes from a sound card being plugged in, which cannot happen here: its text is taken from the
code that sends it."""
import asyncio
import json
import re

import jsonschema
import pytest

from conftest import ROOT
from brisant_client import EngineConnection, protocol
from jack_server import jack_available, jack_server, jack_server_factory  # noqa: F401 (fixtures)
from schemas import validate
from test_plugin_chain import description_object
from ws_engine import Engine

SCHEMA_OF_TYPE = {protocol.PLUGIN_STATUS: "plugin-status", protocol.AUDIO_STATUS: "audio-status",
                  protocol.DEVICES_CHANGED: "device-change"}


async def collect_json(port, until, timeout=60.0):
    """Queries the status until `until(plugin status, audio status)` holds; returns every JSON
    message received meanwhile as (type, document)."""
    received = []

    def keep(message):
        if isinstance(message, protocol.JsonMessage):
            received.append((message.header.type, message.document))
        else:
            assert not isinstance(message, protocol.UnknownMessage), message.reason

    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    async with await EngineConnection.open(port) as engine:
        while True:
            plugins, audio = await engine.query_status(on_other=keep)
            received += [(protocol.PLUGIN_STATUS, plugins), (protocol.AUDIO_STATUS, audio)]
            if until(plugins, audio):
                return received
            assert loop.time() < deadline, f"the status never showed what the test waits for: {received[-2:]}"
            await asyncio.sleep(0.2)


def run_engine(tmp_path, env, config):
    engine = Engine(tmp_path / "engine", env)
    (engine.runtime / "config.json").write_text(json.dumps(config), encoding="utf-8")
    return engine.start()


def validate_session(engine, until):
    received = asyncio.run(collect_json(engine.port, until))
    for msg_type, document in received:
        validate(document, SCHEMA_OF_TYPE[msg_type])
    assert engine.exit() == 0
    written = json.loads((engine.runtime / "config.json").read_text(encoding="utf-8"))
    validate(written, "config")
    return received, written


@pytest.mark.skipif(not jack_available(), reason="needs jackd and the JACK test client")
def test_documents_of_an_engine_with_a_stream_and_a_plugin(tmp_path, home, jack_server):
    env = jack_server.client_env({"HOME": str(home), "SHOULD_SUICIDE": "false"})
    engine = run_engine(tmp_path, env, {"version": 4, "PluginPanel": {"slots": {"0": description_object("BrisantGain")}}})
    try:
        received, written = validate_session(
            engine, lambda plugins, audio: plugins and "0" in plugins and audio["recordingChannelNumber"] > 0)
    finally:
        engine.stop()
    plugins = [document for msg_type, document in received if msg_type == protocol.PLUGIN_STATUS]
    assert plugins[-1]["0"]["name"] == "BrisantGain"
    assert {"Audio", "PluginPanel", "version"} <= set(written)
    assert written["PluginPanel"]["slots"]["0"]["name"] == "BrisantGain"


def test_documents_of_an_engine_without_a_sound_device(tmp_path, home):
    env = {"HOME": str(home), "SHOULD_SUICIDE": "false", "JACK_NO_START_SERVER": "1"}
    # An older layout: the engine brings it up to the current one when it writes.
    engine = run_engine(tmp_path, env, {"version": 3, "slots": {}, "pluginState": {"VST3-x-1-2": "AAAA"}})
    try:
        received, written = validate_session(engine, lambda plugins, audio: plugins is not None)
    finally:
        engine.stop()
    audio = [document for msg_type, document in received if msg_type == protocol.AUDIO_STATUS]
    assert audio[-1]["recordingChannelNumber"] == 0
    assert written["version"] == 4 and "slots" not in written


def test_the_device_change_message_the_engine_sends():
    source = (ROOT / "engine" / "audio" / "AudioService.cpp").read_text(encoding="utf-8")
    texts = re.findall(r'sendDeviceChange\(R"\((.*?)\)"\)', source)
    assert len(texts) == 1
    validate(json.loads(texts[0]), "device-change")


@pytest.mark.parametrize("name, document", [
    ("audio-status", {"status": "x", "hostapiName": "JACK"}),
    ("plugin-status", {"first": {}}),
    ("device-change", {"status": "gone"}),
    ("config", {"version": 4, "Audio": {"sampleRate": "44100"}}),
    ("config", {"version": 4, "PluginPanel": {"slots": {"0": {"tag": "PLUGIN"}}}}),
], ids=["audio-status-incomplete", "plugin-status-slot-name", "device-change-status", "config-rate-text",
        "config-slot-incomplete"])
def test_the_schemas_refuse_documents_the_engine_never_writes(name, document):
    with pytest.raises(jsonschema.ValidationError):
        validate(document, name)
