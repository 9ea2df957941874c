# SPDX-License-Identifier: GPL-3.0-or-later
"""Audio blocks and plugin state through Brisant4, with the project's real VST3 test plugins."""
import re
import struct

import numpy as np
import pytest

from conftest import BIN, PLUGINS
from nng_harness import (EVENT_REPORT, PROCESS_AUDIO_RESULT, STATE_OPERATION_RESULT, HostHarness,
                         decode_state_text, describe_plugin, encode_process_audio,
                         encode_processor_operation, encode_state_operation, encode_state_text)


def description(name):
    return describe_plugin(BIN, PLUGINS / f"{name}.vst3")[0]


@pytest.fixture
def host(home, tmp_path):
    with HostHarness(BIN, tmp_path / "host") as harness:
        assert harness.receive().event == 30
        yield harness


def load(host, slot, name, state=None):
    host.send(encode_processor_operation(1, slot, description(name), state))
    messages = host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)
    assert slot in messages[-2].slots, host.log_text()


def process(host, slot, samples):
    host.send(encode_process_audio(slot, samples))
    queued, result = host.receive(), host.receive()
    assert (queued.type, queued.event, queued.slot) == (EVENT_REPORT, 6, slot & 0xFF)
    assert (result.type, result.failed, result.error, result.slot) == (PROCESS_AUDIO_RESULT, 0, "", slot)
    return result.buffer


def signal(channels, length, seed=1):
    return np.random.default_rng(seed).uniform(-1, 1, (channels, length)).astype(np.float32)


@pytest.mark.parametrize("length", [0, 1000, 4096])
def test_gain_is_applied_sample_exact(host, length):
    load(host, 0, "BrisantGain")
    samples = signal(2, length)
    output = process(host, 0, samples)
    assert output.shape == (2, length)
    np.testing.assert_array_equal(output, samples * np.float32(0.5))


def test_latency_is_compensated(host):
    load(host, 1, "BrisantDelay")
    samples = signal(2, 1000)
    np.testing.assert_array_equal(process(host, 1, samples), samples)
    log = host.log_text()
    assert "Expected latency: 100" in log
    assert "Plugin Output Channel with 2 channels, including Left; Right; " in log


def test_mono_message_through_a_stereo_only_plugin(host):
    load(host, 0, "BrisantGain")
    samples = signal(1, 777)
    np.testing.assert_array_equal(process(host, 0, samples), samples * np.float32(0.5))
    log = host.log_text()
    assert "The plugin does not accept mono input" in log
    assert "The plugin does not accept mono output" in log


def test_instrument_returns_silence(host):
    load(host, 2, "BrisantInstrument")
    output = process(host, 2, signal(2, 600))
    np.testing.assert_array_equal(output, np.zeros((2, 600), np.float32))
    assert host.log_text().count("Plugin 'BrisantInstrument' does not accept audio input. It may be an instrument "
                                 "plugin instead of an effect plugin.") == 2


def process_failing(host, slot, samples):
    """The result of a block the host does not process: failed, with its error and no samples."""
    host.send(encode_process_audio(slot, samples))
    queued, result = host.receive(), host.receive()
    assert (queued.type, queued.event) == (EVENT_REPORT, 6)
    assert (result.type, result.failed, result.slot) == (PROCESS_AUDIO_RESULT, 1, slot)
    assert result.buffer.size == 0
    return result.error


@pytest.mark.parametrize("slot", [0, 3, 7, -1])
def test_empty_or_missing_slot_fails_the_block(host, slot):
    assert process_failing(host, slot, signal(2, 300)) == f"Cannot process a block for slot {slot}: Empty slot"


def test_a_mono_plugin_takes_wider_blocks_channel_by_channel_and_a_stereo_one_refuses_three(host):
    load(host, 0, "BrisantMono")
    load(host, 1, "BrisantGain")
    for channels in (1, 2):
        block = signal(channels, 500)
        np.testing.assert_array_equal(process(host, 0, block), -block)
    assert process_failing(host, 1, signal(3, 500)) == (
        "The plugin 'BrisantGain' takes blocks of 1 to 2 channels (prepared with 2 input and 2 output channels); "
        "this block has 3")
    stereo = signal(2, 500)
    np.testing.assert_array_equal(process(host, 1, stereo), stereo * np.float32(0.5))


def gain_state(value):
    """The raw state of the gain plugin (not what a hosted VST3 plugin's state looks like)."""
    return encode_state_text(struct.pack("<f", value))


_COMPONENT = re.compile(rb"<IComponent>([^<]*)</IComponent>")


def _component_state(state_text):
    """The host wraps a VST3 plugin's state: "VC2!", the XML length, then XML whose IComponent
    element holds the plugin's own bytes as a state text; the gain plugin's start with its gain."""
    data = decode_state_text(state_text)
    assert data[:4] == b"VC2!"
    xml = data[8:8 + struct.unpack("<I", data[4:8])[0]]
    return xml, _COMPONENT.search(xml)


def gain_of(state_text):
    _, component = _component_state(state_text)
    return struct.unpack("<f", decode_state_text(component.group(1).decode())[:4])[0]


def with_gain(state_text, value):
    xml, component = _component_state(state_text)
    inner = decode_state_text(component.group(1).decode())
    inner = struct.pack("<f", value) + inner[4:]
    xml = xml[:component.start(1)] + encode_state_text(inner).encode() + xml[component.end(1):]
    return encode_state_text(b"VC2!" + struct.pack("<I", len(xml)) + xml + b"\0")


def state_reply(host, request):
    host.send(request)
    reply = host.receive()
    assert reply.type == STATE_OPERATION_RESULT
    return reply


@pytest.mark.parametrize("request_, slot, error", [
    (encode_state_operation(0, 1), 1, "Empty slot"),
    (encode_state_operation(0, 9), 9, "Empty slot"),
    (encode_state_operation(1, 1, gain_state(1.0)), 1, "Empty slot"),
    # A missing text is reported before the slot is looked at.
    (encode_state_operation(1, 1), 1, "No state provided"),
    (encode_state_operation(1, 0), 0, "No state provided"),
    (encode_state_operation(1, 0, "99999999999.AB"), 0, "Malformed state"),
])
def test_state_errors(host, request_, slot, error):
    load(host, 0, "BrisantGain")
    reply = state_reply(host, request_)
    assert (reply.slot, reply.status, reply.error, reply.state) == (slot, 1, error, None)


def test_state_round_trip(host):
    load(host, 0, "BrisantGain")
    reply = state_reply(host, encode_state_operation(0, 0))
    assert (reply.slot, reply.status, reply.error) == (0, 0, "")
    assert gain_of(reply.state) == 0.5
    size = len(decode_state_text(reply.state))
    host.wait_for_log(f"State length: {size}    b64 length: {len(reply.state)}")

    reply = state_reply(host, encode_state_operation(1, 0, with_gain(reply.state, 2.0)))
    assert (reply.status, reply.error, reply.state) == (0, "", None)
    assert gain_of(state_reply(host, encode_state_operation(0, 0)).state) == 2.0

    samples = signal(2, 100)
    np.testing.assert_array_equal(process(host, 0, samples), samples * np.float32(2.0))


def test_load_applies_the_state_it_carries(host):
    load(host, 0, "BrisantGain")
    state = with_gain(state_reply(host, encode_state_operation(0, 0)).state, 0.25)
    load(host, 3, "BrisantGain", state=state)
    samples = signal(2, 50)
    np.testing.assert_array_equal(process(host, 3, samples), samples * np.float32(0.25))


def test_crashing_plugin_ends_the_host(host):
    load(host, 0, "BrisantCrasher")
    samples = signal(2, 64)
    np.testing.assert_array_equal(process(host, 0, samples), samples)

    samples[0, 0] = -12345.0
    host.send(encode_process_audio(0, samples))
    assert host.wait_exit(timeout=15) < 0


def test_a_stalled_plugin_makes_the_host_refuse_blocks_beyond_256_mib(host):
    """While a plugin holds the message thread, the host keeps at most 256 MiB of blocks for it and
    fails the rest at once; the kept blocks are processed once the plugin lets go."""
    load(host, 0, "BrisantCrasher")
    stall = np.zeros((2, 2), np.float32)
    stall[0] = (-23456.0, 10000.0)  # long enough for every block to arrive meanwhile
    host.send(encode_process_audio(0, stall))
    block = signal(2, 131072)  # 1 MiB of samples
    kept, refused = 255, 6     # the stalling block takes a few bytes of the 256 MiB
    for _ in range(kept + refused):
        host.send(encode_process_audio(0, block))
    failures = [m for m in host.receive_until(
        lambda m: m.type == PROCESS_AUDIO_RESULT and m.failed, timeout=60) if m.type == PROCESS_AUDIO_RESULT]
    assert len(failures) == 1, "the stalling block is still held"
    for _ in range(refused - 1):
        failure = host.receive_until(lambda m: m.type == PROCESS_AUDIO_RESULT, timeout=60)[-1]
        assert failure.failed == 1
    assert failure.error.startswith("The plugin host is busy: ")
    assert failure.error.endswith(" bytes of blocks already wait for the plugins (at most 268435456)")
    assert failure.buffer.size == 0
    results = [host.receive_until(lambda m: m.type == PROCESS_AUDIO_RESULT, timeout=120)[-1] for _ in range(1 + kept)]
    assert [r.failed for r in results] == [0] * (1 + kept)
    np.testing.assert_array_equal(results[-1].buffer, block)
    assert host.log_text().count("Refused a block for slot 0: The plugin host is busy") >= 1
