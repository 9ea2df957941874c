# SPDX-License-Identifier: GPL-3.0-or-later
"""One WebSocket connection to a running engine (asyncio).

    async with await EngineConnection.open(port) as engine:
        await engine.send(protocol.status_query())
        plugins, audio = await engine.query_status()
        async for capture in engine.captures():
            ...

The engine accepts one client at a time and closes any further connection with close code 503
right after the upgrade; `open` therefore waits for the first message, which only the accepted
client gets, and reports the refusal as SecondClientRefused.
"""
import asyncio
import collections
import pathlib
import re

import numpy
import websockets
import websockets.frames

from . import protocol
from .errors import (ConnectionRefused, EngineClosed, EngineNotRunning, NoAnswer,
                     SecondClientRefused)

# 503 is what the engine's one-client rule closes with. RFC 6455 reserves it, so the WebSocket
# library would fail the connection with a protocol error and drop the reason text; accept it
# as a close code so that the refusal and its reason reach the user.
websockets.frames.EXTERNAL_CLOSE_CODES.add(503)


def _apply_mask(data, mask):
    """The client-to-server masking of a frame with numpy: Debian's python3-websockets ships
    without its C extension, and its pure-Python masking costs about 0.3 s per MB, which would
    make sending a file through a plugin slower than the plugin."""
    source = numpy.frombuffer(data, dtype=numpy.uint8)
    key = numpy.frombuffer(mask, dtype=numpy.uint8)
    masked = numpy.empty_like(source)
    whole = len(source) // 4 * 4
    masked[:whole].view(numpy.uint32)[:] = source[:whole].view(numpy.uint32) ^ key.view(numpy.uint32)[0]
    masked[whole:] = source[whole:] ^ key[:len(source) - whole]
    return masked.tobytes()


if not hasattr(websockets.frames, "speedups"):
    websockets.frames.apply_mask = _apply_mask

OPEN_TIMEOUT = 10.0
LOG_PORT_LINE = re.compile(r"Listening on port (\d+)")


def find_port(runtime):
    """The port a running engine announced in its log in the runtime directory, or None."""
    log = pathlib.Path(runtime) / "log" / "tarnel_brisant"
    try:
        text = log.read_text("utf-8", "replace")
    except OSError:
        return None
    ports = LOG_PORT_LINE.findall(text)
    return int(ports[-1]) if ports else None


class EngineConnection:
    """The connection and the messages received but not yet asked for."""

    def __init__(self, websocket, port):
        self.websocket = websocket
        self.port = port
        self.pending = collections.deque()

    @classmethod
    async def open(cls, port, host="127.0.0.1", timeout=OPEN_TIMEOUT):
        uri = f"ws://{host}:{port}/"
        try:
            websocket = await asyncio.wait_for(
                websockets.connect(uri, compression=None, max_size=None, ping_interval=None,
                                   close_timeout=2, open_timeout=None), timeout)
        except ConnectionRefusedError:
            raise ConnectionRefused(f"no engine is listening on port {port} (connection refused)") from None
        except asyncio.TimeoutError:
            raise EngineNotRunning(f"the engine on port {port} did not accept the connection within {timeout:g} s") from None
        except (OSError, websockets.InvalidHandshake) as exc:
            raise EngineNotRunning(f"cannot connect to an engine on port {port}: {exc}") from None
        connection = cls(websocket, port)
        try:
            first = await connection.receive(timeout)
        except BaseException:
            await connection.close()
            raise
        if first is None:
            await connection.close()
            raise NoAnswer(f"the engine on port {port} sent nothing within {timeout:g} s of connecting")
        connection.pending.append(first)
        return connection

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()

    def _closed(self, exc):
        received = exc.rcvd
        if received is not None and received.code == 503:
            return SecondClientRefused(
                f"the engine on port {self.port} refused the connection with close code 503: "
                f"\"{received.reason}\" (another client is connected to it)")
        if received is not None:
            reason = f": {received.reason}" if received.reason else ""
            return EngineClosed(f"the engine closed the connection (code {received.code}{reason})")
        return EngineClosed("the connection to the engine was lost (the engine ended or went away)")

    async def send(self, message):
        try:
            await self.websocket.send(message)
        except websockets.ConnectionClosed as exc:
            raise self._closed(exc) from None

    async def receive(self, timeout=None, interrupt=None):
        """The next message, decoded; None when timeout seconds pass or the interrupt event is set
        first."""
        if self.pending:
            return self.pending.popleft()
        receiving = asyncio.ensure_future(self.websocket.recv())
        waiters = {receiving}
        interrupted = asyncio.ensure_future(interrupt.wait()) if interrupt is not None else None
        if interrupted is not None:
            waiters.add(interrupted)
        try:
            done, _ = await asyncio.wait(waiters, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for waiter in waiters:
                if not waiter.done():
                    waiter.cancel()
        if receiving not in done:
            return None
        try:
            return protocol.decode(receiving.result())
        except websockets.ConnectionClosed as exc:
            raise self._closed(exc) from None

    async def wait_for(self, predicate, timeout, what, on_other=None, interrupt=None):
        """The first message for which predicate holds; others go to on_other. Raises NoAnswer
        naming `what` when none comes within timeout seconds; None when interrupted."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            left = deadline - loop.time()
            message = await self.receive(max(0.0, left), interrupt) if left > 0 else None
            if message is None:
                if interrupt is not None and interrupt.is_set():
                    return None
                raise NoAnswer(f"no {what} from the engine within {timeout:g} s")
            if predicate(message):
                return message
            if on_other is not None:
                on_other(message)

    async def captures(self, on_other=None, interrupt=None, timeout=5.0):
        """Capture messages as they come (one every 20 ms); other messages go to on_other. Ends
        when the interrupt event is set; NoAnswer when nothing arrives within timeout seconds."""
        while True:
            message = await self.wait_for(lambda m: isinstance(m, protocol.CaptureMessage), timeout,
                                          "capture message", on_other, interrupt)
            if message is None:
                return
            yield message

    async def query_status(self, timeout=10.0, on_other=None):
        """(plugin status or None, audio status) as JSON documents. The engine answers a status
        query with its plugin status first (only when it has a plugin client) and then with its
        audio status."""
        plugins = None

        def keep(message):
            nonlocal plugins
            if isinstance(message, protocol.JsonMessage) and message.header.type == protocol.PLUGIN_STATUS:
                plugins = message.document
            elif on_other is not None:
                on_other(message)

        await self.send(protocol.status_query())
        audio = await self.wait_for(lambda m: isinstance(m, protocol.JsonMessage)
                                    and m.header.type == protocol.AUDIO_STATUS,
                                    timeout, "audio status", keep)
        return plugins, audio.document

    async def wait_closed(self, timeout):
        """True when the engine ended the connection within timeout seconds."""
        try:
            await asyncio.wait_for(self.websocket.wait_closed(), timeout)
            return True
        except asyncio.TimeoutError:
            return False

    async def close(self):
        await self.websocket.close()
