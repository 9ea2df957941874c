# SPDX-License-Identifier: GPL-3.0-or-later
"""Brisant4's connection to the engine: connecting, the slot operations and their event order,
bad input, and the host's lifetime bound to the connection."""
import time

import pytest

from conftest import BIN, PLUGINS
from nng_harness import (EVENT_REPORT, OPERATION_RESULT, HostHarness, describe_plugin,
                         encode_processor_operation)


def gain_description():
    return describe_plugin(BIN, PLUGINS / "BrisantGain.vst3")[0]


@pytest.fixture
def host(home, tmp_path):
    with HostHarness(BIN, tmp_path / "host") as harness:
        first = harness.receive()
        assert (first.type, first.event, first.slot) == (EVENT_REPORT, 30, 255)
        yield harness


def summary(message):
    """A comparable form of the replies that order matters for."""
    if message.type == EVENT_REPORT:
        return ("event", message.event, message.slot)
    if message.type == OPERATION_RESULT:
        return ("slots", sorted(message.slots))
    return ("type", message.type)


def test_connects_and_reports_empty_slots(host):
    host.send(encode_processor_operation(0, 0))
    reply = host.receive()
    assert (reply.type, reply.failed, reply.slots) == (OPERATION_RESULT, 0, {})

    for line in ("::start", "Socket opened ...", "Connected to nng socket", "Received message from client: type(10)",
                 "Message queued for sending: type(11)"):
        host.wait_for_log(line)
    assert (host.workdir / "stdout.txt").read_text().startswith("Started!")


def test_load_and_unload_report_in_order(host):
    description = gain_description()
    host.send(encode_processor_operation(1, 2, description))
    messages = [host.receive() for _ in range(3)]
    assert [summary(m) for m in messages] == [("event", 0, 2), ("slots", [2]), ("event", 1, 2)]
    assert 'name="BrisantGain"' in messages[1].slots[2]
    assert "Success load plugin: BrisantGain" in host.log_text()

    host.send(encode_processor_operation(0, 0))
    assert sorted(host.receive().slots) == [2]

    host.send(encode_processor_operation(2, 2))
    assert [summary(host.receive()) for _ in range(3)] == [("event", 2, 2), ("slots", []), ("event", 3, 2)]


@pytest.mark.parametrize("description, slot, log_line", [
    # A description no format can load: the slot ends up empty, the load still completes.
    ('<PLUGIN name="Nothing" format="VST3" file="/nonexistent/Nothing.vst3" uniqueId="1"/>', 1,
     "Failed to create plugin instance: "),
    ('<PLUGIN name="Nothing" format="LADSPA" file="/nonexistent/x.so" uniqueId="1"/>', 1,
     "Failed to create plugin instance: "),
    # No description at all, or a slot the host does not have: logged, nothing touched, and the
    # engine still hears that the load is over.
    (None, 1, "Cannot load slot 1: the request has no plugin description"),
    ("gain", 4, "Cannot load slot 4: the host has 4 slots"),
])
def test_failed_load_still_completes(host, description, slot, log_line):
    host.send(encode_processor_operation(1, 0, gain_description()))
    host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)

    host.send(encode_processor_operation(1, slot, gain_description() if description == "gain" else description))
    messages = [host.receive() for _ in range(3)]
    assert [summary(m) for m in messages] == [("event", 0, slot), ("slots", [0]), ("event", 1, slot)]
    host.wait_for_log(log_line)


def test_load_failure_empties_an_occupied_slot(host):
    host.send(encode_processor_operation(1, 3, gain_description()))
    host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)
    host.send(encode_processor_operation(1, 3, '<PLUGIN name="Gone" format="VST3" file="/nonexistent/Gone.vst3"/>'))
    assert [summary(host.receive()) for _ in range(3)] == [("event", 0, 3), ("slots", []), ("event", 1, 3)]


def test_slot_query_is_answered_during_a_long_load(home, tmp_path):
    crasher = describe_plugin(BIN, PLUGINS / "BrisantCrasher.vst3")[0]
    with HostHarness(BIN, tmp_path / "host", env={"BRISANT_TEST_LOAD_DELAY_MS": "3000"}) as host:
        host.receive()
        host.send(encode_processor_operation(1, 0, crasher))
        assert summary(host.receive()) == ("event", 0, 0)
        host.send(encode_processor_operation(0, 0))
        # The query's answer overtakes the load: the slot is still empty.
        assert summary(host.receive()) == ("slots", [])
        assert [summary(host.receive()) for _ in range(2)] == [("slots", [0]), ("event", 1, 0)]


@pytest.mark.parametrize("body, error", [
    (b"", "Empty data"),
    (b"\x00\x01\x02", "Unknown message type"),
    (b"\xff", "Unknown message type"),
])
def test_unparseable_body_is_logged_and_dropped(host, body, error):
    host.send(body)
    host.wait_for_log("Dropped a message that cannot be parsed: " + error)
    host.send(encode_processor_operation(0, 0))
    assert host.receive().type == OPERATION_RESULT


def test_truncated_and_unknown_operations_are_harmless(host):
    # A bare type byte reads as "report the slot list" (missing fields read as 0); operation 9
    # does not exist and is ignored.
    host.send(bytes([10]))
    assert host.receive().type == OPERATION_RESULT
    host.send(encode_processor_operation(9, 0))
    host.send(encode_processor_operation(0, 0))
    assert host.receive().type == OPERATION_RESULT


def test_engine_closing_makes_the_host_quit(host):
    host.send(encode_processor_operation(1, 0, gain_description()))
    host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1)

    started = time.monotonic()
    host.close_engine_side()
    assert host.wait_exit(timeout=15) == 0
    print(f"host quit {time.monotonic() - started:.3f} s after the engine closed")
    assert "Socket closed ..." in host.log_text()


@pytest.mark.parametrize("ipc_id", [None, ""])
def test_no_engine_listening_means_one_dial_and_exit(home, tmp_path, ipc_id):
    harness = HostHarness(BIN, tmp_path / "host", listen=False, ipc_id=ipc_id)
    with harness as host:
        assert host.wait_exit(timeout=15) == 0
        log = host.log_text()
    endpoint = f"ipc:///tmp/t-recorder{ipc_id if ipc_id is not None else harness.ipc_id}.ipc"
    assert log.count("Failed to dial to ") == 1
    assert f"Failed to dial to {endpoint} on nng socket: " in log
    assert "Quit ..." in log


def test_two_hosts_run_side_by_side(home, tmp_path):
    with HostHarness(BIN, tmp_path / "a") as first, HostHarness(BIN, tmp_path / "b") as second:
        for host in (first, second):
            assert summary(host.receive()) == ("event", 30, 255)
            host.send(encode_processor_operation(0, 0))
            assert host.receive().type == OPERATION_RESULT


def test_log_over_ten_mebibytes_is_cut_to_its_last_ten_from_a_line_start(home, tmp_path):
    workdir = tmp_path / "host"
    workdir.mkdir()
    line = "old line %08d of a long earlier run\n"
    count = 11 * 1024 * 1024 // len(line % 0) + 1
    (workdir / "Brisant4").mkdir()
    (workdir / "Brisant4" / "logging-brisant4.txt").write_text("".join(line % i for i in range(count)))

    with HostHarness(BIN, workdir, listen=False) as host:
        assert host.wait_exit(timeout=15) == 0
    log = (workdir / "Brisant4" / "logging-brisant4.txt").read_text()

    old, _, new = log.partition("\n**********************************************************\n::start\n")
    assert new and "Failed to dial to " in new
    assert len(old.encode()) <= 10 * 1024 * 1024
    assert old.startswith("\nold line ") and old.endswith(line % (count - 1))
