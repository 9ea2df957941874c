# SPDX-License-Identifier: GPL-3.0-or-later
"""The engine's plugin chain: brisant starts Brisant4, restores the stored slots into it, runs
WebSocket blocks through the real test plugins, survives a killed host, and lets no other process
onto its endpoint."""
import json
import os
import pathlib
import re
import shutil
import signal
import stat
import struct
import subprocess
import time

import numpy as np
import pytest

from conftest import BIN, PLUGINS
from jack_server import jack_available, jack_server, jack_server_factory  # noqa: F401 (fixtures)
from nng_harness import (EVENT_REPORT, HostHarness, PairSocket, describe_plugin, encode_processor_operation,
                         encode_state_operation)
from test_host_processing import state_reply, with_gain
from ws_engine import Engine, RawClient, frame, parse_header, wait_for

GAIN = np.float32(0.5)
LISTENING = re.compile(r"Listening on (ipc://(/tmp/t-recorder\d+\.ipc))")


def description_xml(name):
    return describe_plugin(BIN, PLUGINS / f"{name}.vst3")[0]


def description_object(name):
    """A stored description as the engine writes it; only "tag" and "rawXmlStr" are read back."""
    xml = description_xml(name)
    return {"tag": "PLUGIN", "name": name, "descriptiveName": "", "pluginFormatName": "VST3",
            "uniqueId": 0, "rawXmlStr": xml}


def juce_identifier(xml):
    """The plugin identifier that keys "pluginState": format-name-hash(file)-uid, JUCE's way."""
    attributes = dict(re.findall(r'(\w+)="([^"]*)"', xml.split("<PLUGIN", 1)[1]))
    hash_ = 0
    for character in attributes["file"]:
        hash_ = (31 * hash_ + ord(character)) & 0xFFFFFFFF
    uid = int(attributes.get("uniqueId", "0"), 16) or int(attributes.get("uid", "0"), 16)
    return f'{attributes["format"]}-{attributes["name"]}-{hash_:x}-{uid:x}'


def write_config(engine, panel=None, plugin_state=None):
    document = {"version": 4}
    if panel is not None:
        document["PluginPanel"] = panel
    if plugin_state is not None:
        document["pluginState"] = plugin_state
    (engine.runtime / "config.json").write_text(json.dumps(document, indent=2))


def stored_config(engine):
    return json.loads((engine.runtime / "config.json").read_text())


def host_log(engine):
    path = pathlib.Path(engine.env["XDG_DATA_HOME"]) / "Brisant4" / "logging-brisant4.txt"
    return path.read_text(errors="replace") if path.exists() else ""


def stderr_text(engine):
    return (engine.runtime / "stderr.txt").read_text(errors="replace")


def host_pids(engine):
    """Brisant4 children of the engine (zombies included)."""
    pids = []
    for task in pathlib.Path(f"/proc/{engine.process.pid}/task").iterdir():
        try:
            # A thread that ended meanwhile (the socket closer's, for one) has no children left.
            children = (task / "children").read_text().split()
        except FileNotFoundError:
            continue
        for pid in children:
            try:
                if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "Brisant4":
                    pids.append(int(pid))
            except FileNotFoundError:
                pass
    return pids


def is_zombie(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return False


class Client:
    """A WebSocket client that skips the capture stream unless asked for it."""

    def __init__(self, engine):
        self.raw = RawClient(engine.port, timeout=20)
        assert " 101 " in self.raw.upgrade().split("\r\n")[0]

    def send(self, msg_type, payload=b""):
        self.raw.send_frame(2, frame(msg_type, payload))

    def next(self, *types, timeout=20.0):
        """(type, message bytes) of the next message of one of the types."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            opcode, data, _ = self.raw.read_message()
            if opcode == 8:
                raise ConnectionError("closed by the engine")
            msg_type = parse_header(data)["type"]
            if msg_type in types:
                return msg_type, data
        raise TimeoutError(f"no message of type {types}")

    def status(self):
        """Asks for the status and returns the plugin status object (type 5)."""
        self.send(5)
        _, data = self.next(5)
        return json.loads(data[32:])

    def wait_status(self, predicate, timeout=60.0):
        """Repeats the status query until the plugin status satisfies the predicate."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.status()
            if predicate(status):
                return status
            time.sleep(0.1)
        raise TimeoutError(f"plugin status never matched; last {status}")

    def block(self, slot, samples, interleaved=True):
        """Sends a type-1 block of shape (channels, frames)."""
        channels, frames = samples.shape
        body = (samples.T if interleaved else samples).astype("<f4").tobytes()
        self.send(1, struct.pack("<iiiii", slot, frames, channels, 0, 1 if interleaved else 0) + body)

    def processed(self, timeout=20.0):
        """(slot, samples of shape (channels, frames)) of the next type-2 message."""
        _, data = self.next(2, timeout=timeout)
        header = parse_header(data)
        assert header["payloadSize"] == 0
        slot, frames, channels, rate, one = struct.unpack_from("<iiifi", data, 32)
        assert (rate, one) == (44100.0, 1)
        assert len(data) == 52 + 4 * frames * channels
        samples = np.frombuffer(data, "<f4", offset=52).reshape(frames, channels).T
        return slot, samples

    def close(self):
        self.raw.close()


@pytest.fixture
def engine_env(home):
    """The plugin chain needs no sound card: without a JACK server the engine runs without a
    stream and still streams (empty) capture messages."""
    return {"HOME": str(home), "SHOULD_SUICIDE": "false", "JACK_NO_START_SERVER": "1"}


@pytest.fixture
def make_engine(tmp_path, engine_env):
    engines = []

    def make(panel=None, plugin_state=None, name="engine", env=None):
        engine = Engine(tmp_path / name, {**engine_env, **(env or {})})
        if panel is not None or plugin_state is not None:
            write_config(engine, panel, plugin_state)
        engines.append(engine)
        return engine.start()

    yield make
    for engine in reversed(engines):
        engine.stop()


def wait_host_connected(engine, count=1):
    wait_for(lambda: host_log(engine).count("Connected to nng socket") >= count, 60, what="the host's connection")


def signal_block(channels, frames, seed=3):
    return np.random.default_rng(seed).uniform(-1, 1, (channels, frames)).astype(np.float32)


def test_engine_starts_the_host_on_a_private_endpoint_and_reports_status(make_engine):
    engine = make_engine()
    wait_for(lambda: "Starting subprocess: " in engine.log(), what="the start line")
    assert f"Starting subprocess: {BIN / 'Brisant4'}" in engine.log()
    stderr = stderr_text(engine)
    assert stderr.index("Init Plugin System...") < stderr.index("Init Audio System...")
    endpoint = LISTENING.search(stderr)
    assert endpoint, stderr
    assert stat.S_IMODE(os.stat(endpoint.group(2)).st_mode) == 0o600
    wait_host_connected(engine)
    assert len(host_pids(engine)) == 1

    client = Client(engine)
    client.send(5)
    first_type, first = client.next(5, 6)
    assert (first_type, first[32:]) == (5, b"{}")
    assert parse_header(first)["payloadSize"] == 2
    assert client.next(5, 6)[0] == 6
    client.close()

    assert engine.exit() == 0
    assert not pathlib.Path(endpoint.group(2)).exists()


@pytest.mark.parametrize("interleaved", [True, False], ids=["interleaved", "channel-major"])
def test_block_round_trip_through_the_restored_gain_plugin(make_engine, interleaved):
    engine = make_engine(panel={"slots": {"0": description_object("BrisantGain")}})
    client = Client(engine)
    status = client.wait_status(lambda s: "0" in s)
    assert status["0"]["name"] == "BrisantGain"
    assert set(status["0"]) == {"tag", "name", "descriptiveName", "pluginFormatName", "uniqueId", "rawXmlStr"}

    # Blocks for an empty slot, a slot past the chain and a negative slot get no answer: the
    # first answer is the one for slot 0.
    for slot in (1, 2, -1):
        client.block(slot, signal_block(2, 64), interleaved)
    # Blocks without samples (no frames, or no channels) are answered with 0 frames, in order.
    for channels, frames in ((2, 4096), (2, 0), (0, 16), (2, 1)):
        samples = signal_block(channels, frames, seed=frames)
        client.block(0, samples, interleaved)
        slot, output = client.processed()
        assert slot == 0
        np.testing.assert_array_equal(output, samples * GAIN if samples.size else np.zeros((0, 0), np.float32))
    client.close()


def test_blocks_announcing_more_samples_than_they_hold_get_no_answer(make_engine):
    """A block is handed on only when its payload holds every sample its counts announce: a short
    one must not come back filled from the engine's memory, nor crash it (huge counts, a
    payload off the float boundary)."""
    engine = make_engine(panel={"slots": {"0": description_object("BrisantGain")}})
    client = Client(engine)
    client.wait_status(lambda s: "0" in s)

    def head(slot, frames, channels):
        return struct.pack("<iiiii", slot, frames, channels, 0, 1)

    exact = signal_block(2, 4096)
    body = exact.T.astype("<f4").tobytes()
    for header_size, payload in [
        (32, head(0, 4096, 2)),                              # no samples at all
        (32, head(0, 4096, 2) + body[:-1]),                  # one byte short
        (32, head(0, 50_000_000, 2) + body),                 # far more frames than sent
        (33, head(0, 0x7FFFFFFF, 0x7FFFFFFF)),               # misaligned, the largest counts
        (33, head(0, 4096, 2) + body[:-1]),                  # misaligned, one byte short
        (32, head(0, -4096, 2) + body),                      # a negative count
    ]:
        client.raw.send_frame(2, frame(1, payload, header_size=header_size))
    client.raw.send_frame(2, frame(1, head(0, 4096, 2) + body, header_size=33))

    # The first answer is the misaligned exact block's.
    slot, output = client.processed()
    assert slot == 0
    np.testing.assert_array_equal(output, exact * GAIN)
    assert client.status().keys() == {"0"}
    assert engine.returncode is None
    engine.wait_log("is shorter than its content")
    client.close()


def test_a_block_the_plugin_does_not_process_comes_back_with_no_frames(make_engine):
    """A stereo block for a mono-only plugin is not half processed: it comes back as a type-2
    message of 0 frames, and the host's error is logged at most once a second."""
    engine = make_engine(panel={"slots": {"0": description_object("BrisantMono")}})
    client = Client(engine)
    client.wait_status(lambda s: "0" in s)
    began = time.monotonic()
    for _ in range(20):
        client.block(0, signal_block(2, 1024))
    for _ in range(20):
        slot, output = client.processed()
        assert (slot, output.shape) == (0, (0, 0))
    seconds = time.monotonic() - began
    mono = signal_block(1, 1024)
    client.block(0, mono)
    np.testing.assert_array_equal(client.processed()[1], -mono)
    line = ("The plugin in slot 0 did not process a block: The plugin 'BrisantMono' takes blocks of 1 to 1 "
            "channels (prepared with 1 input and 1 output channels); this block has 2")
    engine.wait_log(line)
    assert engine.log_count("did not process a block") <= 1 + int(seconds), "one line a second at most"
    client.close()


def test_stored_slots_and_state_are_restored(make_engine, tmp_path):
    # The state the host gives the gain plugin, with the gain changed to 0.25, stored for the
    # plugin in another slot than the one it was taken from.
    xml = description_xml("BrisantGain")
    with HostHarness(BIN, tmp_path / "state-host") as host:
        assert host.receive().event == 30
        host.send(encode_processor_operation(1, 0, xml))
        host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)
        state = with_gain(state_reply(host, encode_state_operation(0, 0)).state, 0.25)

    gain = description_object("BrisantGain")
    broken = dict(gain, rawXmlStr="")
    engine = make_engine(panel={"slots": {"1": gain, "5": broken}, "futureKey": [1, 2]},
                         plugin_state={juce_identifier(xml): state})
    client = Client(engine)
    status = client.wait_status(lambda s: "1" in s)
    assert list(status) == ["1"]
    samples = signal_block(2, 512)
    client.block(1, samples)
    np.testing.assert_array_equal(client.processed()[1], samples * np.float32(0.25))

    # The finished load saved the panel: the unknown member is still there, the slot too. The
    # write follows a moment later, gathered with whatever else changed then.
    wait_for(lambda: list(stored_config(engine)["PluginPanel"]["slots"]) == ["1"], what="the panel's save")
    stored = stored_config(engine)["PluginPanel"]
    assert stored["futureKey"] == [1, 2]
    assert list(stored["slots"]) == ["1"]
    assert stored["slots"]["1"]["rawXmlStr"] == xml
    client.close()


def test_a_broken_stored_slot_is_logged(make_engine):
    broken = dict(description_object("BrisantGain"), rawXmlStr="")
    engine = make_engine(panel={"slots": {"0": broken, "1": description_object("BrisantGain")}})
    engine.wait_log("Failed to load config: Could not load plugin description", timeout=60)
    client = Client(engine)
    assert client.status() == {}
    client.close()


@pytest.mark.skipif(not jack_available(), reason="needs jackd and jack-test-client")
def test_killed_host_leaves_the_engine_running_without_a_host(make_engine, jack_server):
    engine = make_engine(panel={"slots": {"0": description_object("BrisantGain")}}, env=jack_server.env)
    client = Client(engine)
    client.wait_status(lambda s: "0" in s)
    [pid] = host_pids(engine)

    samples = signal_block(2, 4096)
    for _ in range(8):
        client.block(0, samples)
    os.kill(pid, signal.SIGKILL)

    # Blocks in flight may or may not come back; then the status says no slot is occupied.
    while client.next(2, 5)[1][32:] != b"{}":
        pass
    wait_for(lambda: "Closing subprocess ...\n" in stderr_text(engine), what="the closing line")
    wait_for(lambda: not host_pids(engine), what="the host reaped")

    # The engine keeps streaming capture and answering, and starts no host by itself.
    for _ in range(3):
        assert client.next(0)[0] == 0
    assert client.status() == {}
    audio_status = json.loads(client.next(6)[1][32:])
    assert audio_status["recordingChannelNumber"] >= 1, audio_status
    client.block(0, samples)
    time.sleep(2)
    assert host_pids(engine) == []
    assert engine.log_count("Starting subprocess: ") == 1
    assert stored_config(engine)["PluginPanel"]["slots"].keys() == {"0"}, "the assignment is kept"
    assert engine.returncode is None
    client.close()
    assert engine.exit() == 0


def test_a_lost_host_does_not_erase_the_stored_chain(make_engine):
    """Slots emptied by a host crash are not the user's choice: the orderly exit that follows
    keeps the stored assignment, and the next engine restores it."""
    gain = description_object("BrisantGain")
    engine = make_engine(panel={"slots": {"0": gain, "1": gain}})
    client = Client(engine)
    client.wait_status(lambda s: s.keys() == {"0", "1"})
    [pid] = host_pids(engine)
    os.kill(pid, signal.SIGKILL)
    while client.next(5)[1][32:] != b"{}":
        pass
    client.close()
    assert engine.exit() == 0
    assert stored_config(engine)["PluginPanel"]["slots"].keys() == {"0", "1"}

    again = make_engine(name="engine")
    client = Client(again)
    client.wait_status(lambda s: s.keys() == {"0", "1"})
    client.close()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_termination_signal_saves_the_panel_and_ends_the_host(make_engine, signum):
    # Only the panel's save at shutdown writes the LV2 folders into a section stored without them.
    engine = make_engine(panel={"vst3UserDefinedScanDirs": ["/opt/mine"]})
    wait_host_connected(engine)
    [host] = host_pids(engine)
    assert "lv2PreDefinedScanDirs" not in stored_config(engine)["PluginPanel"]

    engine.process.send_signal(signum)
    assert engine.wait_exit() == signum
    wait_for(lambda: f"Received signal {int(signum)}" in engine.lines(), what="the signal's line")
    section = stored_config(engine)["PluginPanel"]
    assert section["vst3UserDefinedScanDirs"] == ["/opt/mine"]
    assert section["lv2PreDefinedScanDirs"], section
    assert "Saving Config of plugin panel." in engine.log()
    # The engine reaped its host before it ended.
    assert not pathlib.Path(f"/proc/{host}").exists()


def answers_in_order(client, blocks, timeout=60.0):
    """Reads one type-2 answer per block (of shape (channels, frames)); each is the block x gain or
    0 frames. Returns how many were processed."""
    processed = 0
    for index, samples in enumerate(blocks):
        slot, output = client.processed(timeout=timeout)
        assert slot == 0
        if output.size:
            np.testing.assert_array_equal(output, samples * GAIN, err_msg=f"answer {index}")
            processed += 1
        else:
            assert output.shape == (0, 0), f"answer {index}"
    return processed


def test_a_hung_host_holds_at_most_the_send_cap_of_answers_and_every_block_is_answered_in_order(make_engine):
    """With the host stopped (as a deadlocked plugin would hold it) the engine sends it no more
    blocks than their answers have room in the client's 100 MiB send buffer: each further block is
    answered with 0 frames, with a warning, behind the blocks before it. Once the host runs again
    every block is answered in order, and the queue takes blocks again."""
    engine = make_engine(panel={"slots": {"0": description_object("BrisantGain")}})
    client = Client(engine)
    client.wait_status(lambda s: "0" in s)
    [pid] = host_pids(engine)
    blocks = [signal_block(2, 131072, seed=i) for i in range(130)]  # 1 MiB of samples each
    os.kill(pid, signal.SIGSTOP)
    try:
        for samples in blocks:
            client.block(0, samples)
        engine.wait_log("Answered a block for slot 0 with 0 frames: the client has not read enough of the answers sent to it")
        with pytest.raises(TimeoutError):
            client.processed(timeout=1)  # the 0-frame answers wait behind the host's
    finally:
        os.kill(pid, signal.SIGCONT)
    processed = answers_in_order(client, blocks, timeout=120)
    assert 90 <= processed < len(blocks), processed
    small = blocks[0][:, :64]
    client.block(0, small)
    assert answers_in_order(client, [small]) == 1
    client.close()


def test_a_client_that_pauses_reading_gets_every_answer_in_order(make_engine):
    """A client that sends 400 stereo blocks of a second each (141 MB of answers, past the 100 MiB
    send cap) and reads nothing for 8 s gets 400 answers in order, processed or 0 frames; what
    did not fit meanwhile (status answers) is dropped with the log line."""
    engine = make_engine(panel={"slots": {"0": description_object("BrisantGain")}})
    client = Client(engine)
    client.wait_status(lambda s: "0" in s)
    blocks = [np.full((2, 44100), (i + 1) / 512, np.float32) for i in range(400)]
    began = time.monotonic()
    for samples in blocks:
        client.block(0, samples)
    # Status answers take what the blocks' answers left of the cap once those are in, and more.
    deadline = time.monotonic() + 30
    while not engine.log_count("The message is dropped due to backpressure.") and time.monotonic() < deadline:
        for _ in range(100):
            client.send(5)
        time.sleep(0.1)
    assert engine.log_count("The message is dropped due to backpressure.") >= 1
    time.sleep(max(0.0, 8.0 - (time.monotonic() - began)))
    processed = answers_in_order(client, blocks)
    print(f"{processed} of {len(blocks)} blocks processed, sent in {time.monotonic() - began:.1f} s with the reads")
    assert processed >= 1
    assert engine.returncode is None
    client.close()


def test_other_processes_are_refused_on_the_endpoint(make_engine):
    engine = make_engine(panel={"slots": {"0": description_object("BrisantGain")}})
    client = Client(engine)
    client.wait_status(lambda s: "0" in s)
    url = LISTENING.search(stderr_text(engine)).group(1)

    with PairSocket() as intruder:
        intruder.dial(url)
        engine.wait_log(f"Refused a connection on {url} from process {os.getpid()}")
    samples = signal_block(2, 256)
    client.block(0, samples)
    np.testing.assert_array_equal(client.processed()[1], samples * GAIN)
    assert client.status().keys() == {"0"}
    client.close()


def test_missing_host_is_reported_and_nothing_is_started(tmp_path, engine_env):
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy2(BIN / "brisant", alone / "brisant")
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(engine_env)
    process = subprocess.Popen([str(alone / "brisant"), str(runtime)], env=environment, cwd=runtime,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert b'"port"' in process.stdout.readline() or b'"port"' in process.stdout.readline()
        log = (runtime / "log" / "tarnel_brisant").read_text()
        assert f"brisant4 not found at {alone / 'Brisant4'}" in log
        assert "Starting subprocess" not in log
        children = pathlib.Path(f"/proc/{process.pid}/task/{process.pid}/children").read_text().split()
        assert children == []
        process.stdin.write(b"RequestExitEvent\n")
        process.stdin.flush()
        assert process.wait(30) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
