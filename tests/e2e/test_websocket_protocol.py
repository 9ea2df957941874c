# SPDX-License-Identifier: GPL-3.0-or-later
"""What the engine does with each client message, with bad input, with an oversized message and
without a client (no audio device needed)."""
import asyncio
import struct

import pytest
import websockets

from ws_engine import Engine, RawClient, frame, parse_capture, wait_for, wssrc_records

NO_CLIENT = ("Failed to send data of length {}, reason: no client is connected. "
             "(this message will not be reported again)")


@pytest.fixture
def engine(tmp_path, home, monkeypatch):
    monkeypatch.delenv("SHOULD_SUICIDE", raising=False)
    with Engine(tmp_path, {"HOME": str(home), "SHOULD_SUICIDE": "no",
                           "JACK_NO_START_SERVER": "1"}) as running:
        yield running


def u32(*values):
    return struct.pack(f"<{len(values)}I", *values)


def i32(*values):
    return struct.pack(f"<{len(values)}i", *values)


def test_unknown_and_malformed_messages_change_nothing(engine):
    header_past_end = bytearray(frame(3, u32(0)))
    header_past_end[4] = 200
    header_overlap = bytearray(frame(3, u32(0)))
    header_overlap[4] = 20                           # its "payload" would be header word 20: 0, exit
    malformed = [
        bytes(header_overlap),
        b"<HB>!",                                    # not a heartbeat, not framed
        b"KIV",
        b"KIVX" + bytes(40),
        frame(3, u32(0))[:20],                       # truncated header
        bytes(header_past_end),                      # headerSize past the end
        frame(3),                                    # no event code
        frame(0, i32(1_000_000, 2) + struct.pack("<f", 44100) + i32(1)),  # huge frame count, no samples
        frame(0, i32(-5, 1) + struct.pack("<f", 44100) + i32(1)),
        frame(1, i32(0, 0x7FFFFFFF, 0x7FFFFFFF, 0, 1)),
        frame(8, u32(0) + struct.pack("<f", 1.0)),   # play without its end
        frame(8, u32(3, 0, 0, 1 << 30, 1) + struct.pack("<f", 44100) + i32(1)),  # upload without samples
    ]

    async def scenario():
        async with websockets.connect(f"ws://127.0.0.1:{engine.port}", compression=None) as ws:
            for message in malformed * 2:
                await ws.send(message)
            await ws.send("<HB>")
            await ws.send(b"<HB>")
            await ws.send(frame(3, u32(5)))
            await ws.send(frame(8, u32(4)))
            await ws.send(frame(9))
            await ws.send(frame(8, u32(4)))
            engine.wait_log("Unknown message type: 9")
            engine.wait_log("Unknown playback control command: 4")
            header, _, _, _ = parse_capture(await asyncio.wait_for(ws.recv(), 10))
            assert header["type"] == 0

    asyncio.run(scenario())
    log = engine.log()
    assert log.count("neither a heartbeat nor starts with KIVO") == 1
    assert log.count("shorter than its header") == 1
    assert log.count("shorter than its content of ") == 1
    assert log.count("whose counts are invalid: a negative frame or channel count") == 1
    assert log.count("Unknown message type: ") == 1
    assert log.count("header size 20 is below the 32 bytes of the header") == 1
    # A repeated unknown command is logged once a second at most (two lines if the sends straddled one).
    assert 1 <= log.count("Unknown playback control command: 4") <= 2
    assert engine.returncode is None


def test_exit_request_ends_the_engine_with_code_zero(engine):
    async def scenario():
        async with websockets.connect(f"ws://127.0.0.1:{engine.port}", compression=None) as ws:
            await ws.send(frame(3, u32(0)))
            await ws.wait_closed()

    asyncio.run(scenario())
    assert engine.wait_exit() == 0


def test_oversized_message_closes_only_that_connection(engine):
    client = RawClient(engine.port)
    assert client.upgrade().startswith("HTTP/1.1 101 ")
    try:
        client.send_frame(2, bytes(100 * 1024 * 1024 + 1))
    except OSError:
        pass  # the engine may close before it has read everything
    code = None
    try:
        while True:
            opcode, payload, _ = client.read_message()
            if opcode == 8:
                code = struct.unpack(">H", payload[:2])[0]
                break
    except OSError:
        pass
    client.close()
    assert code == 1009
    engine.wait_log("Connection closed, code: 1009")

    async def next_client():
        async with websockets.connect(f"ws://127.0.0.1:{engine.port}", compression=None) as ws:
            parse_capture(await asyncio.wait_for(ws.recv(), 10))

    asyncio.run(next_client())


def test_capture_ticks_run_without_client_and_report_it_once(engine, home):
    engine.wait_log(NO_CLIENT.format(64))
    wait_for(lambda: len(wssrc_records(home)) >= 25, what="25 capture ticks")
    assert all(record[3] == 2 for record in wssrc_records(home))

    async def connected():
        async with websockets.connect(f"ws://127.0.0.1:{engine.port}", compression=None) as ws:
            for _ in range(5):
                await asyncio.wait_for(ws.recv(), 10)

    asyncio.run(connected())
    statuses = [record[3] for record in wssrc_records(home)]
    assert 1 in statuses
    assert engine.log_count(NO_CLIENT.format(64)) == 1
