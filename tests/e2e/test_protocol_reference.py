# SPDX-License-Identifier: GPL-3.0-or-later
"""docs/protocol.md against the code: the layout tables against the packed structures of the
engine and against what the Python client library encodes, the type and code tables against the
enumerations, the standard-output lines against the texts the engine writes, the standard-input
commands against the registered parsers, the JSON keys and config.json keys against the code that
writes them and against the schemas, and the environment variables against the code that reads
them; and runs the reference's example session against the engine."""
import json
import os
import re
import struct
import subprocess

import numpy
import pytest

from conftest import BIN, ROOT
from brisant_client import protocol
from protocol_reference import (ENGINE, REFERENCE, code_spans, enumerators, environment_variables, marked_tables,
                                packed_structs, string_literals, written_by_code)

FORMATS = ENGINE / "websocket" / "MessageFormats.h"
HEADER = ENGINE / "websocket" / "FrameHeader.h"
SCHEMAS = ROOT / "docs" / "schema"

# The client library's encoding of each fixed part.
LIBRARY_STRUCTS = {
    "FrameHeader": protocol.HEADER,
    "LivePlaybackPayload": protocol.LIVE_HEADER,
    "PluginProcessingPayload": protocol.PROCESS_HEADER,
    "PlaybackUploadPayload": protocol.UPLOAD_HEADER,
    "CaptureFormat": protocol.FORMAT_BLOCK,
    "PlaybackTrailer": protocol.TRAILER,
    "ProcessedBlockPayload": protocol.PROCESSED_HEADER,
}


@pytest.fixture(scope="module")
def tables():
    return marked_tables()


def documented_layout(tables, name):
    return [(code_spans(row["Field"])[0], int(row["Offset"]), int(row["Size"]), row["Type"])
            for row in tables[("layout", name)]]


def field_offset(tables, name, field):
    return next(offset for f, offset, _, _ in documented_layout(tables, name) if f == field)


def test_every_wire_structure_is_documented_field_by_field(tables):
    structs = packed_structs(HEADER, FORMATS)
    documented = {name for kind, name in tables if kind == "layout"}
    assert documented == set(structs), "layout tables and packed structures differ"
    for name, fields in structs.items():
        assert documented_layout(tables, name) == fields, f"the table of {name} differs from the code"


def test_the_client_library_encodes_each_documented_layout(tables):
    # Field by field: the library's struct format splits into the documented widths.
    widths = {"i": 4, "I": 4, "f": 4, "4s": 4}
    for name, packer in LIBRARY_STRUCTS.items():
        codes = re.findall(r"\d*s|[a-zA-Z]", packer.format.lstrip("<"))
        library = [widths[code] for code in codes]
        layout = documented_layout(tables, name)
        # An array field (u32[2]) is several words in the library.
        documented = []
        for _, _, size, type_name in layout:
            documented += [4] * (size // 4) if type_name.endswith("]") and not type_name.startswith("char") else [size]
        assert library == documented, f"{name}: the library packs {codes}"

    # The library's messages, read back at the documented offsets.
    head = documented_layout(tables, "FrameHeader")
    message = protocol.process_request(1, numpy.array([[0.5, -0.5], [0.25, -0.25], [1.0, 0.0]], dtype=numpy.float32))
    at = {f: struct.unpack_from("<I" if t != "char[4]" else "4s", message, off)[0] for f, off, _, t in head}
    assert at["magic"] == b"KIVO" and at["headerSize"] == 32 and at["type"] == 1
    assert at["payloadSize"] == len(message) - 32
    base = at["headerSize"]
    read = lambda layout, field, fmt, msg=message, start=base: struct.unpack_from(  # noqa: E731
        fmt, msg, start + field_offset(tables, layout, field))[0]
    assert read("PluginProcessingPayload", "slot", "<i") == 1
    assert read("PluginProcessingPayload", "frames", "<i") == 3
    assert read("PluginProcessingPayload", "channels", "<i") == 2
    assert read("PluginProcessingPayload", "interleaved", "<i") == 1
    fixed = sum(size for _, _, size, _ in documented_layout(tables, "PluginProcessingPayload"))
    assert struct.unpack_from("<6f", message, base + fixed) == (0.5, -0.5, 0.25, -0.25, 1.0, 0.0)

    upload = protocol.upload(numpy.array([0.5, 0.25], dtype=numpy.float32), 48000)
    assert struct.unpack_from("<I", upload, 8)[0] == 8
    assert read("PlaybackUploadPayload", "command", "<I", upload) == 3
    assert read("PlaybackUploadPayload", "frames", "<I", upload) == 2
    assert read("PlaybackUploadPayload", "channels", "<I", upload) == 1
    assert read("PlaybackUploadPayload", "sampleRate", "<f", upload) == 48000.0
    assert read("PlaybackUploadPayload", "interleaved", "<i", upload) == 1
    play = protocol.play(1.5, 4.0)
    assert read("PlaybackPlayPayload", "command", "<I", play) == 0
    assert (read("PlaybackPlayPayload", "start", "<f", play), read("PlaybackPlayPayload", "end", "<f", play)) == (1.5, 4.0)
    seek = protocol.seek(2.5)
    assert (read("PlaybackPositionPayload", "command", "<I", seek), read("PlaybackPositionPayload", "seconds", "<f", seek)) == (1, 2.5)
    live = protocol.live_playback(numpy.zeros((4, 2), dtype=numpy.float32), 48000)
    assert [read("LivePlaybackPayload", f, fmt, live) for f, fmt in
            (("frames", "<i"), ("channels", "<i"), ("sampleRate", "<f"), ("interleaved", "<i"))] == [4, 2, 48000.0, 1]
    assert read("EventRequestPayload", "code", "<I", protocol.event_request(2)) == 2

    # A capture message built from the documented offsets decodes as the library reads it.
    frames = 3
    fmt_size = sum(size for _, _, size, _ in documented_layout(tables, "CaptureFormat"))
    payload = bytearray(fmt_size + 4 * frames + 16)
    for field, value, code in (("frames", frames, "<I"), ("channels", 1, "<I"), ("sampleRate", 44100.0, "<f"), ("one", 1, "<I")):
        struct.pack_into(code, payload, field_offset(tables, "CaptureFormat", field), value)
    struct.pack_into("<3f", payload, fmt_size, 0.1, 0.2, 0.3)
    trailer = fmt_size + 4 * frames
    for field, value, code in (("playbackActive", 1, "<I"), ("playbackPosition", 2.5, "<f"),
                               ("outputLevel0", -6.0, "<f"), ("outputLevel1", -80.0, "<f")):
        struct.pack_into(code, payload, trailer + field_offset(tables, "PlaybackTrailer", field), value)
    decoded = protocol.decode(protocol.frame(0, bytes(payload)))
    assert isinstance(decoded, protocol.CaptureMessage)
    assert decoded.frames == 3 and decoded.sample_rate == 44100.0
    assert (decoded.playback.active, decoded.playback.position, decoded.playback.level0,
            decoded.playback.level1) == (True, 2.5, -6.0, -80.0)


@pytest.mark.parametrize("enum_name", ["ClientMessageType", "EngineMessageType", "EventRequestCode", "PlaybackCommand"])
def test_type_and_code_tables_match_the_enumerations(tables, enum_name):
    rows = tables[("enum", enum_name)]
    number = next(column for column in rows[0] if column in ("Type", "Code", "Command"))
    documented = {code_spans(row["Code name"])[0]: int(row[number]) for row in rows}
    assert documented == enumerators(FORMATS, enum_name)


def test_every_documented_stdout_line_is_written_by_the_engine(tables):
    literals = string_literals()
    missing = [line for row in tables[("stdout", "")] for line in code_spans(row["Line"])[:1]
               if not written_by_code(line, literals)]
    assert not missing, f"no text in the engine writes these lines: {missing}"


def test_every_line_the_engine_prints_is_documented(tables):
    documented = [code_spans(row["Line"])[0] for row in tables[("stdout", "")]]
    value = r"(?:%[-+ #0-9.]*[a-zA-Z]+|\{[^{}]*\}|.+)"
    split = [re.split(r"<[^>]+>", line) for line in documented]
    patterns = [re.compile(value.join(re.escape(part) for part in parts)) for parts in split]
    # Texts the code completes by appending the value: the line's text up to its first value.
    stems = {parts[0] for parts in split if len(parts) > 1}
    printed = []
    for path in sorted(ENGINE.rglob("*.cpp")) + sorted(ENGINE.rglob("*.h")):
        if {"tests", "bench", "fuzz", "stress"} & set(path.parts):
            continue
        text = path.read_text(encoding="utf-8")
        for joined in re.findall(r'(?:writeConsoleLine|printLine|printDiagnostic|std::printf)\((?:std::string\()?((?:"(?:[^"\\]|\\.)*"\s*)+)', text):
            printed.append("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', joined)))
        printed += re.findall(r'constexpr const char\* k\w+Line = "((?:[^"\\]|\\.)*)"', text)
    assert len(printed) >= 10, "the scan for printed lines finds nothing"
    undocumented = []
    for literal in printed:
        for line in literal.encode().decode("unicode_escape").split("\n"):
            if line.strip() and line not in stems and not any(p.fullmatch(line) for p in patterns):
                undocumented.append(line)
    assert not undocumented, f"standard-output lines missing from the reference: {undocumented}"


def test_stdin_commands_are_the_registered_parsers(tables):
    documented = set()
    for row in tables[("stdin", "")]:
        documented |= {span.split()[0] for span in code_spans(row["Command"])}
    source = (ENGINE / "core" / "EventParsers.cpp").read_text(encoding="utf-8")
    registered = set(re.findall(r'register(?:PlainEvent<\w+>|EventParser)\("(\w+)"', source))
    assert len(registered) == 15
    assert documented == registered


def _keys(rows):
    return {code_spans(row["Key"])[0] for row in rows}


def _schema(name):
    return json.loads((SCHEMAS / name).read_text(encoding="utf-8"))


def test_json_keys_match_the_code_and_the_schemas(tables):
    status_source = (ENGINE / "audio" / "StatusReport.cpp").read_text(encoding="utf-8")
    audio_status = set(re.findall(r'\{"(\w+)", \w+\}', status_source))
    assert _keys(tables[("json", "audio-status")]) == audio_status
    audio_schema = _schema("audio-status.schema.json")
    assert set(audio_schema["properties"]) == audio_status == set(audio_schema["required"])

    panel_source = (ENGINE / "plugins" / "PluginChain.cpp").read_text(encoding="utf-8")
    to_json = re.search(r"PluginChain::descriptionToJson\(.*?\n\}", panel_source, flags=re.S).group(0)
    description = set(re.findall(r'\{"(\w+)", ', to_json))
    assert _keys(tables[("json", "description")]) == description
    assert set(_schema("plugin-description.schema.json")["properties"]) == description

    profile_source = (ENGINE / "audio" / "AudioProfile.cpp").read_text(encoding="utf-8")
    profile_keys = set(re.findall(r'\{"(\w+)", profile\.', profile_source))
    assert _keys(tables[("config", "Audio")]) == profile_keys
    config_schema = _schema("config.schema.json")
    assert set(config_schema["properties"]["Audio"]["properties"]) == profile_keys

    panel_keys = set(re.findall(r'constexpr const char\* k\w+Key = "(\w+)"', panel_source))
    assert _keys(tables[("config", "PluginPanel")]) == panel_keys
    assert set(config_schema["properties"]["PluginPanel"]["properties"]) == panel_keys
    assert _keys(tables[("config", "top")]) == set(config_schema["properties"])


def test_status_texts_are_the_engines(tables):
    documented = [text for row in tables[("status-texts", "")] for text in code_spans(row["Status text"])]
    literals = string_literals()
    missing = [text for text in documented if not written_by_code(text, literals)]
    assert not missing, f"status texts the engine does not have: {missing}"

    # The other way: every Chinese text where the audio service sets its status is documented
    # (a value in the code, such as an error text, stands for the document's <...>).
    patterns = [re.compile(".+".join(re.escape(part) for part in re.split(r"<[^>]+>", text))) for text in documented]
    sources = [ENGINE / "audio" / name for name in ("AudioService.h", "AudioService.cpp", "AudioServiceProfile.cpp", "AudioStream.cpp")]
    texts = [literal for literal in string_literals(sources) if re.search(r"[\u4e00-\u9fff]", literal)]
    assert len(texts) >= 5, "the scan for status texts finds nothing"
    undocumented = [text for text in texts if not any(p.fullmatch(text) for p in patterns)]
    assert not undocumented, f"status texts missing from the reference: {undocumented}"


def test_every_environment_variable_the_programs_read_is_documented(tables):
    documented = set()
    for row in tables[("env", "")]:
        documented |= set(code_spans(row["Variable"]))
    read = environment_variables()
    assert {"SHOULD_SUICIDE", "HOME"} <= read, "the scan for getenv finds nothing"
    assert read <= documented, f"undocumented environment variables: {read - documented}"


def test_the_example_session_runs_against_the_engine(tmp_path, home):
    text = REFERENCE.read_text(encoding="utf-8")
    program = re.search(r"<!-- example: session -->\n```python\n(.*?)```", text, flags=re.S).group(1)
    (tmp_path / "session.py").write_text(program, encoding="utf-8")
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    env = {**os.environ, "HOME": str(home), "JACK_NO_START_SERVER": "1",
           "PATH": f"{BIN}{os.pathsep}{os.environ['PATH']}"}
    result = subprocess.run(["/usr/bin/python3", str(tmp_path / "session.py"), str(runtime)], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "5 {}"
    assert lines[1].startswith("6 {") and "'status'" in lines[1]
    assert re.fullmatch(r"captured \d+ frames", lines[-2])
    assert lines[-1] == "exit code 0"
