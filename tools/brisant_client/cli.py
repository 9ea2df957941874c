# SPDX-License-Identifier: GPL-3.0-or-later
"""brisant-client: every job of the engine's WebSocket protocol as one command.

Exit codes: 0 done; 1 error (one message on standard error, no traceback); 2 bad command line;
3 a recording with gaps (each reported); 130 stopped by Ctrl+C. --help says so too (cli_help).
"""
import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys

import numpy

from . import __version__, protocol
from .audio_file import AudioWriter, Resampler, read_audio, write_audio
from .cli_help import HELP_REFERENCE, HelpFormatter, commands_help, options_group
from .engine_connection import EngineConnection, find_port
from .engine_process import EngineProcess
from .errors import AudioFileError, ClientError, EngineClosed, EngineNotRunning, NoAnswer
from .player import Player
from .processor import Processor, max_block_frames, plan_blocks
from .recorder import Recorder
from .streamer import Streamer
from .terminal_status import TerminalStatus

EXIT_ERROR, EXIT_GAPS, EXIT_INTERRUPTED = 1, 3, 130
# The rates the engine takes for a playback chunk; the client holds stream and process to them too.
MIN_RATE, MAX_RATE = 8000, 384000
QUIT_TIMEOUT = 30.0


def _positive_float(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be above 0: {text}")
    return value


def _non_negative_float(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def _positive_int(text):
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0: {text}")
    return value


def _non_negative_int(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def build_parser():
    parser = argparse.ArgumentParser(
        prog="brisant-client", add_help=False, formatter_class=HelpFormatter,
        usage="%(prog)s [--port PORT] [--runtime RUNTIME] [--launch] COMMAND [ARGUMENTS]\n  or:  %(prog)s --help|--version",
        description="Talk to a running brisant engine over its WebSocket: record, play, stream,\n"
                    "process files through plugins, show its status and settings window, stop it.")
    options = options_group(parser)
    options.add_argument("--port", type=int, default=None, help="the engine's WebSocket port")
    options.add_argument("--runtime", default="runtime",
                         help="the engine's runtime directory, to find its port (default: ./runtime)")
    options.add_argument("--launch", action="store_true",
                         help="start the engine (build/bin/brisant in a checkout, the installed brisant otherwise) on the runtime "
                              "directory for this command and stop it afterwards")
    options.add_argument("--version", action="version", version=f"brisant-client {__version__}",
                         help="print the version and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", title="Commands",
                                     prog="brisant-client [OPTIONS]")

    def command(name, description):
        sub = commands.add_parser(name, help=description, description=description, add_help=False,
                                  formatter_class=HelpFormatter)
        return sub, options_group(sub)

    record, options = command("record", "record the engine's input (44100 Hz mono) to a file")
    record.add_argument("output", metavar="OUT.wav", help="the file to write; its suffix picks the format")
    options.add_argument("--seconds", type=_positive_float, default=None,
                         help="length of the recording (default: until Ctrl+C)")
    options.add_argument("--subtype", default=None,
                         help="sample format of the file, e.g. FLOAT, PCM_16, PCM_24 (default: FLOAT where the format has it)")

    play, options = command("play", "upload a file to the engine and play it (Ctrl+C stops)")
    play.add_argument("input", metavar="IN.wav", help="the file to play (mono or stereo)")
    options.add_argument("--start", type=_non_negative_float, default=0.0, help="start of the range in seconds")
    options.add_argument("--end", type=_positive_float, default=None, help="end of the range in seconds (default: the end)")
    options.add_argument("--channel", type=_positive_int, default=None,
                         help="play this channel of a stereo file (1 or 2; default: their mix)")

    stream, _ = command("stream", "live playback: send a file to the engine in real time")
    stream.add_argument("input", metavar="IN.wav", help="the file to stream (mono or stereo)")

    process, options = command("process", "run a file through the plugin in a slot")
    process.add_argument("input", metavar="IN.wav", help="the file to process")
    process.add_argument("output", metavar="OUT.wav", help="the processed file, at 44100 Hz")
    options.add_argument("--slot", type=_non_negative_int, required=True, help="plugin slot (0 or 1)")
    options.add_argument("--block", type=_positive_int, default=None,
                         help="frames per block (default: the whole file as one block when it fits)")
    options.add_argument("--timeout", type=_positive_float, default=None,
                         help="seconds to wait for each processed block (default: 10 + the block's duration)")
    options.add_argument("--subtype", default=None, help="sample format of OUT (default: FLOAT where the format has it)")

    command("status", "print the engine's audio and plugin status as JSON")
    window, _ = command("window", "show or hide the engine's settings window")
    window.add_argument("action", choices=["show", "hide"], help="show or hide")
    command("quit", "ask the engine to shut down")

    parser.epilog = commands_help(commands) + "\n\n" + HELP_REFERENCE
    return parser


def resolve_port(args):
    if args.port is not None:
        return args.port
    if os.environ.get("BRISANT_PORT"):
        try:
            return int(os.environ["BRISANT_PORT"])
        except ValueError:
            raise ClientError(f"BRISANT_PORT is not a port number: {os.environ['BRISANT_PORT']!r}") from None
    port = find_port(args.runtime)
    if port is None:
        raise EngineNotRunning(f"engine not running: no --port given and {pathlib.Path(args.runtime) / 'log' / 'tarnel_brisant'} "
                               "names no port (start the engine with scripts/run, pass --port, or use --launch)")
    return port


class Session:
    """What a command works with: the status line, the Ctrl+C flag and the connection."""

    def __init__(self, args):
        self.args = args
        self.engine = None
        self.status = TerminalStatus()
        self.interrupt = asyncio.Event()

    def catch_ctrl_c(self):
        asyncio.get_running_loop().add_signal_handler(signal.SIGINT, self.interrupt.set)

    async def connect(self):
        """Connects once the command has checked its files, so that a bad file is reported
        without an engine."""
        if self.args.launch:
            self.engine = EngineProcess(self.args.runtime, stderr=subprocess.DEVNULL)
            await asyncio.get_running_loop().run_in_executor(None, self.engine.start)
            port = self.engine.port
        else:
            port = resolve_port(self.args)
        return await EngineConnection.open(port)

    async def stop_engine(self):
        if self.engine is not None and self.engine.returncode is None:
            await asyncio.get_running_loop().run_in_executor(None, self.engine.stop)


def _load(path, channels_allowed=None):
    samples, rate = read_audio(path)
    if len(samples) == 0:
        raise AudioFileError(f"{path} holds no audio frames")
    if not MIN_RATE <= rate <= MAX_RATE:
        raise AudioFileError(f"{path} has a sample rate of {rate} Hz; brisant-client takes {MIN_RATE} to {MAX_RATE} Hz")
    if channels_allowed is not None and samples.shape[1] > channels_allowed:
        raise AudioFileError(f"{path} has {samples.shape[1]} channels; this command takes mono or stereo files")
    return samples, rate


def _to_plugin_rate(samples, rate, path, status):
    if rate == protocol.PLUGIN_RATE:
        return samples
    status.note(f"converting {path} from {rate} Hz to 44100 Hz (libsamplerate, best sinc)")
    return Resampler.convert(samples, rate, protocol.PLUGIN_RATE)


async def cmd_record(session):
    args = session.args
    AudioWriter.check(args.output, args.subtype)
    wanted = round(args.seconds * protocol.CAPTURE_RATE) if args.seconds else None
    session.catch_ctrl_c()
    async with await session.connect() as connection:
        with AudioWriter(args.output, protocol.CAPTURE_RATE, 1, args.subtype) as writer:
            recorder = Recorder(connection, writer, session.status, wanted, session.interrupt)
            complete = await recorder.run()
    session.status.finish(recorder.summary())
    if wanted is not None and not complete:
        return EXIT_INTERRUPTED
    return EXIT_GAPS if recorder.detector.gaps else 0


async def cmd_play(session):
    args = session.args
    samples, rate = _load(args.input, channels_allowed=2)
    duration = len(samples) / rate
    if args.channel is not None:
        if args.channel > samples.shape[1]:
            raise ClientError(f"{args.input} has no channel {args.channel}")
        mono = samples[:, args.channel - 1]
    elif samples.shape[1] == 2:
        session.status.note(f"{args.input} is stereo: playing the mix of both channels (the engine plays "
                            "one channel on every output; --channel picks one)")
        mono = samples.mean(axis=1, dtype=numpy.float32)
    else:
        mono = samples[:, 0]
    if protocol.upload_size(len(mono), 1) > protocol.MAX_MESSAGE_BYTES:
        longest = (protocol.MAX_MESSAGE_BYTES - protocol.upload_size(0, 0)) // 4 / rate
        raise AudioFileError(f"{args.input} is too long to upload: the engine takes at most {longest:.0f} s at {rate} Hz")
    end = duration if args.end is None else min(args.end, duration)
    if args.start >= end:
        raise ClientError(f"nothing to play: --start {args.start:g} s is not before the end ({end:g} s)")
    session.catch_ctrl_c()
    async with await session.connect() as connection:
        player = Player(connection, mono, rate, args.start, end, session.status, session.interrupt)
        finished = await player.run()
    return 0 if finished else EXIT_INTERRUPTED


async def cmd_stream(session):
    args = session.args
    samples, rate = _load(args.input, channels_allowed=2)
    samples = _to_plugin_rate(samples, rate, args.input, session.status)
    session.catch_ctrl_c()
    async with await session.connect() as connection:
        streamer = Streamer(connection, samples, session.status, session.interrupt)
        finished = await streamer.run()
    session.status.finish(f"streamed {streamer.sent_frames} frames ({streamer.sent_frames / protocol.CAPTURE_RATE:.2f} s)")
    return 0 if finished else EXIT_INTERRUPTED


async def cmd_process(session):
    args = session.args
    AudioWriter.check(args.output, args.subtype)
    samples, rate = _load(args.input)
    samples = _to_plugin_rate(samples, rate, args.input, session.status)
    frames, channels = samples.shape
    blocks = plan_blocks(frames, channels, args.block)
    if len(blocks) > 1:
        reason = (f"--block {args.block}" if args.block and args.block < max_block_frames(channels)
                  else f"the engine takes at most {max_block_frames(channels)} frames of {channels} channels in one message")
        session.status.note(f"warning: {args.input} goes in {len(blocks)} blocks ({reason}); the plugin starts "
                            "afresh for every block, so tails (reverb, delay) do not carry from one block to the next")
    session.catch_ctrl_c()
    async with await session.connect() as connection:
        processor = Processor(connection, args.slot, samples, blocks, session.status, args.timeout, session.interrupt)
        await processor.check_slot()
        output = await processor.run()
    if output is None:
        session.status.finish(f"stopped; {args.output} was not written")
        return EXIT_INTERRUPTED
    write_audio(args.output, output, protocol.PLUGIN_RATE, args.subtype)
    session.status.finish(f"processed {frames} frames ({frames / protocol.PLUGIN_RATE:.2f} s, {channels} channels) "
                          f"through slot {args.slot} into {args.output}")
    return 0


async def cmd_status(session):
    async with await session.connect() as connection:
        plugins, audio = await connection.query_status()
    print(json.dumps({"audio": audio, "plugins": plugins}, indent=2, ensure_ascii=False))
    if plugins is None:
        session.status.note("the engine sent no plugin status (it runs without a plugin client)")
    return 0


async def cmd_window(session):
    code = protocol.EVENT_SHOW_WINDOW if session.args.action == "show" else protocol.EVENT_HIDE_WINDOW
    async with await session.connect() as connection:
        await connection.send(protocol.event_request(code))
    return 0


async def cmd_quit(session):
    async with await session.connect() as connection:
        await connection.send(protocol.event_request(protocol.EVENT_EXIT))
        # The engine stops its loop and drops the connection; read until then.
        try:
            await connection.wait_for(lambda m: False, QUIT_TIMEOUT, "shutdown")
        except EngineClosed:
            session.status.note("the engine is shutting down")
            return 0
        except NoAnswer:
            raise NoAnswer(f"the engine did not close the connection within {QUIT_TIMEOUT:g} s of the exit request") from None
    return 0


COMMANDS = {"record": cmd_record, "play": cmd_play, "stream": cmd_stream, "process": cmd_process,
            "status": cmd_status, "window": cmd_window, "quit": cmd_quit}


async def run(args):
    session = Session(args)
    try:
        return await COMMANDS[args.command](session)
    finally:
        await session.stop_engine()


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return asyncio.run(run(args))
    except ClientError as exc:
        print(f"brisant-client: {exc}", file=sys.stderr)
        return exc.exit_code
    except KeyboardInterrupt:
        print("brisant-client: stopped", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        with contextlib.suppress(OSError):
            sys.stdout.flush()
