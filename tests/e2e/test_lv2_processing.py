# SPDX-License-Identifier: GPL-3.0-or-later
"""LV2 plugins processed by Brisant4 against the lilv reference host (lv2-reference-host): the
same noise, 512-frame runs, bit-exact output with the latency aligned from the first block after
a load. The table holds plugins that an earlier LV2 format of the host crashed on or processed
wrongly; the other tests are a mono plugin on a stereo block, a sampler that schedules work on
every block, plugins loaded and let go without ever processing, and a chain that the engine
stored with the earlier format."""
import json
import pathlib
import subprocess

import numpy as np
import pytest

from conftest import BIN
from lv2_reference import host_matches_reference, load_lv2, reference
from nng_harness import EVENT_REPORT, HostHarness, encode_processor_operation
from test_host_processing import process, signal
from test_lv2_chain import processes_with_gain
from test_plugin_chain import Client, engine_env, make_engine  # noqa: F401

LV2 = pathlib.Path("/usr/lib/lv2")
DATA = pathlib.Path(__file__).parent / "data"
pytestmark = pytest.mark.skipif(not all((LV2 / b).is_dir() for b in ("lsp-plugins.lv2", "xfade.lv2", "blop.lv2", "fomp.lv2")),
                                reason="LSP, x42, blop-lv2 or fomp is not installed")

LSP = "http://lsp-plug.in/plugins/lv2/"
SWH = "http://plugin.org.uk/swh-plugins/"

# (URI, channels of the block, what went wrong before)
AGAINST_REFERENCE = [
    ("http://drobilla.net/plugins/blop/lp4pole", 1, "CV ports connected to nothing"),
    ("http://drobilla.net/plugins/fomp/mvclpf1", 1, "CV ports connected to nothing"),
    (SWH + "allpass_c", 1, "an instance freed without ever being activated"),
    (SWH + "delay_l", 1, "an instance freed without ever being activated"),
    ("http://gareus.org/oss/lv2/xfade", 2, "four ungrouped inputs named left, right, left, right made one stereo bus"),
    (LSP + "crossover_stereo", 2, "buses ordered by their group's URI: a high band came first"),
    (LSP + "multisampler_x12_do", 2, "buses ordered by their group's URI: silence"),
    (LSP + "limiter_stereo", 2, "latency read only after the first block"),
    (SWH + "artificialLatency", 1, "a latency beyond the block: silence"),
    ("http://gareus.org/oss/lv2/balance", 2, ""),
    ("http://drobilla.net/plugins/mda/Delay", 2, ""),
    ("http://invadarecords.com/plugins/lv2/filter/lpf/stereo", 2, ""),
]


@pytest.fixture
def host(home, tmp_path):
    with HostHarness(BIN, tmp_path / "host") as harness:
        assert harness.receive().event == 30
        yield harness


@pytest.mark.parametrize("uri,channels,fault", AGAINST_REFERENCE, ids=[u.rsplit("/", 1)[-1] for u, _, _ in AGAINST_REFERENCE])
def test_the_first_block_after_a_load_matches_the_reference_host(host, uri, channels, fault):
    samples = signal(channels, 4096, seed=3) * np.float32(0.5)
    latency, outputs = reference(uri, samples)
    if latency + samples.shape[1] > outputs.shape[1]:
        latency, outputs = reference(uri, samples, tail=latency + 512)
    assert load_lv2(host, 0, uri), host.log_text()
    output = process(host, 0, samples)
    assert host_matches_reference(output, latency, outputs), fault
    assert host.log_text().count(f"Expected latency: {latency}") == 1
    # The next block, after a restart of the same instance, is compensated by the same latency.
    assert process(host, 0, samples).shape == samples.shape
    assert host.log_text().count(f"Expected latency: {latency}") == 2
    assert host.process.poll() is None


def test_every_block_restarts_the_plugin_so_no_tail_carries_over(host):
    assert load_lv2(host, 0, SWH + "delay_l")
    samples = signal(1, 2000, seed=4)
    first = process(host, 0, samples)
    np.testing.assert_array_equal(process(host, 0, samples), first)
    assert "Success load plugin: " in host.log_text() and host.log_text().count("Success load plugin: ") == 1


def test_four_inputs_with_repeated_speakers_are_four_plain_channels(host):
    assert load_lv2(host, 0, "http://gareus.org/oss/lv2/xfade")
    process(host, 0, signal(2, 512))
    log = host.log_text()
    assert "Plugin Input Channel with 4 channels, including Discrete 1; Discrete 2; Discrete 3; Discrete 4; " in log
    assert "Plugin Output Channel with 2 channels, including Left; Right; " in log


def test_a_mono_plugin_processes_a_stereo_block_channel_by_channel_from_a_fresh_start(host):
    assert load_lv2(host, 0, SWH + "lowpass_iir")
    stereo = signal(2, 3000, seed=5)
    both = process(host, 0, stereo)
    for channel in (0, 1):
        alone = process(host, 0, stereo[channel:channel + 1])
        np.testing.assert_array_equal(both[channel], alone[0])
    assert not np.array_equal(both[0], stereo[0])


def test_a_sampler_that_schedules_work_runs_300_blocks_with_the_host_alive(host):
    for uri in (LSP + "sampler_mono", LSP + "trigger_mono"):
        assert load_lv2(host, 0, uri)
        for number in range(300):
            output = process(host, 0, signal(1, 256, seed=number))
            assert output.shape == (1, 256) and np.isfinite(output).all()
        assert host.process.poll() is None


def test_plugins_loaded_and_let_go_without_a_block_leave_the_host_running(host):
    plugins = [SWH + name for name in ("allpass_c", "allpass_l", "allpass_n", "comb_c", "comb_l", "comb_n",
                                       "delay_c", "delay_l", "delay_n", "lowpass_iir", "highpass_iir",
                                       "bandpass_iir", "bandpass_a_iir", "butthigh_iir", "buttlow_iir")]
    loaded = [uri for uri in plugins if load_lv2(host, 1, uri)]
    assert len(loaded) >= 12, host.log_text()
    host.send(encode_processor_operation(2, 1))
    host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 3)
    assert load_lv2(host, 1, "http://gareus.org/oss/lv2/balance")
    assert process(host, 1, signal(2, 1024)).shape == (2, 1024)
    assert host.process.poll() is None


def test_a_chain_stored_by_the_earlier_lv2_format_restores_with_its_state(make_engine):
    """config.json as the engine wrote it with the host's earlier LV2 format (JUCE's): x42's
    balance in slot 1 with its trim at +6.02 dB in JUCE's state text."""
    config = json.loads((DATA / "main-lv2-balance-config.json").read_text())
    engine = make_engine(panel=config["PluginPanel"], plugin_state=config["pluginState"])
    client = Client(engine)
    status = client.wait_status(lambda s: "1" in s)
    assert status["1"]["rawXmlStr"] == config["PluginPanel"]["slots"]["1"]["rawXmlStr"]
    processes_with_gain(client, 1)
    client.close()


def test_the_host_uses_the_systems_lilv_and_carries_no_copy_of_its_own():
    symbols = subprocess.run(["nm", "--defined-only", str(BIN / "Brisant4")], capture_output=True, text=True, check=True).stdout
    own = [line for line in symbols.splitlines() if line.split()[-1].startswith(("lilv_", "serd_", "sord_"))]
    assert own == []
    assert "liblilv" in subprocess.run(["ldd", str(BIN / "Brisant4")], capture_output=True, text=True, check=True).stdout
