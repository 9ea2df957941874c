# SPDX-License-Identifier: GPL-3.0-or-later
"""`process`: a file through the plugin in one of the engine's slots.

Each block travels as one type-1 request and comes back as one type-2 block. The plugin host
prepares the plugin afresh for every block, so a reverb's or delay's tail does not carry from one
block into the next: the whole file goes as one block unless it is larger than the engine takes
in one message, or the user asks for smaller blocks. The engine never answers a block for an
empty slot, so every block has a time-out.
"""
import numpy

from . import protocol
from .errors import ClientError, NoAnswer
from .terminal_status import bar, clock

MAX_BLOCK_BYTES = protocol.MAX_MESSAGE_BYTES


def max_block_frames(channels):
    """The most frames per block that fit in one message to the engine."""
    return (MAX_BLOCK_BYTES - protocol.process_request_size(0, 0)) // (4 * channels)


def plan_blocks(frames, channels, block=None):
    """Block lengths for a file: one block unless it is too large or `block` asks for less."""
    size = min(block or frames, max_block_frames(channels)) if frames else 0
    if size <= 0:
        return [frames]
    return [min(size, frames - start) for start in range(0, frames, size)]


class Processor:
    def __init__(self, connection, slot, samples, blocks, status, timeout=None, interrupt=None):
        self.connection = connection
        self.slot = slot
        self.samples = samples          # (frames, channels) float32 at 44100 Hz
        self.blocks = blocks
        self.status = status
        self.timeout = timeout
        self.interrupt = interrupt

    async def check_slot(self):
        """Refuses at once when the engine reports the slot empty; an engine that sends no plugin
        status leaves the answer to the time-out."""
        plugins, _ = await self.connection.query_status()
        if plugins is not None and str(self.slot) not in plugins:
            occupied = ", ".join(sorted(plugins)) or "none"
            raise ClientError(f"slot {self.slot} is empty (occupied slots: {occupied}); load a plugin "
                              "into it in the engine's settings window (brisant-client window show)")
        return plugins

    def _block_timeout(self, frames):
        # A plugin slower than real time needs --timeout; the base covers start-up and transfer.
        return self.timeout if self.timeout else 10.0 + frames / protocol.PLUGIN_RATE

    async def run(self):
        """The processed samples, or None when interrupted."""
        outputs = []
        done = 0
        total = len(self.samples)
        for index, frames in enumerate(self.blocks):
            block = self.samples[done:done + frames]
            self._show(done, total, index)
            await self.connection.send(protocol.process_request(self.slot, block))
            timeout = self._block_timeout(frames)
            try:
                reply = await self.connection.wait_for(
                    lambda m: isinstance(m, protocol.ProcessedBlock) and m.slot == self.slot,
                    timeout, "processed block", interrupt=self.interrupt)
            except NoAnswer:
                raise NoAnswer(f"no answer from slot {self.slot} within {timeout:g} s: the slot is probably "
                               "empty, or the engine has no plugin host running (load a plugin into the slot "
                               "in the settings window: brisant-client window show; a slow plugin needs a "
                               "longer --timeout)") from None
            if reply is None:
                return None
            if reply.samples.shape[0] != frames:
                raise ClientError(f"slot {self.slot} returned {reply.samples.shape[0]} frames for a block of "
                                  f"{frames}; the output would not line up with the input")
            if outputs and reply.samples.shape[1] != outputs[0].shape[1]:
                raise ClientError(f"slot {self.slot} changed its channel count between blocks")
            outputs.append(reply.samples)
            done += frames
        self._show(done, total, len(self.blocks))
        return numpy.concatenate(outputs) if outputs else numpy.zeros((0, self.samples.shape[1]), numpy.float32)

    def _show(self, done, total, index):
        self.status.update(f"processing {clock(done / protocol.PLUGIN_RATE)} / {clock(total / protocol.PLUGIN_RATE)} "
                           f"{bar(done, total)}  block {min(index + 1, len(self.blocks))}/{len(self.blocks)}",
                           force=True)
