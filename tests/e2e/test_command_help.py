# SPDX-License-Identifier: GPL-3.0-or-later
"""--help and --version of brisant, tracedump and brisant-client, and the manual pages the build
makes of them: what a user reads is what the programs do (options, environment, exit codes)."""
import gzip
import re
import subprocess

import pytest

from conftest import BIN, BUILD, ROOT
from engine_process import FAILURE_LINE, PROGRESS_LINES, start_engine  # noqa: F401
from protocol_reference import marked_tables, code_spans

VERSION = re.search(r"project\(brisant VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
PROGRAMS = {
    "brisant": [str(BIN / "brisant")],
    "tracedump": [str(BIN / "tracedump")],
    "brisant-client": ["/usr/bin/python3", str(ROOT / "scripts" / "brisant-client")],
}
SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES", "SEE ALSO")


def run(name, *args):
    return subprocess.run([*PROGRAMS[name], *args], capture_output=True, text=True, timeout=60)


def rendered(name):
    """The manual page as man shows it, with every warning of groff on standard error."""
    result = subprocess.run(["man", "--warnings", "-l", str(BUILD / "man" / f"{name}.1.gz")], capture_output=True,
                            text=True, timeout=60, env={"MANWIDTH": "80", "MAN_KEEP_FORMATTING": "", "PATH": "/usr/bin:/bin"})
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return re.sub(r".\x08", "", result.stdout)


def options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][\w-]*", text))


@pytest.mark.parametrize("name", PROGRAMS)
def test_help_and_version_print_on_standard_output_and_exit_with_0(name):
    shown = run(name, "--help")
    assert (shown.returncode, shown.stderr) == (0, ""), shown.stderr
    assert shown.stdout.startswith(f"Usage: {name} ")
    for heading in ("Options:", "Environment:", "Files:", "Exit status:", "See also:"):
        assert f"\n{heading}\n" in shown.stdout, heading

    version = run(name, "--version")
    assert (version.returncode, version.stdout, version.stderr) == (0, f"{name} {VERSION}\n", "")


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_manual_page_is_the_help_in_debians_compressed_form(name):
    page = BUILD / "man" / f"{name}.1.gz"
    data = page.read_bytes()
    # gzip -n: neither the file's name (flag FNAME) nor a time stamp, so that builds are reproducible.
    assert data[:3] == b"\x1f\x8b\x08" and not data[3] & 0x08 and data[4:8] == b"\0\0\0\0"
    assert gzip.decompress(data).startswith(b'.\\" DO NOT MODIFY THIS FILE!')

    text = rendered(name)
    headings = [line for line in text.splitlines() if line and line == line.upper() and not line.startswith(" ")]
    assert [h for h in headings if h in SECTIONS] == list(SECTIONS), headings
    assert f"{name} {VERSION}" in text.splitlines()[-1]
    assert options(run(name, "--help").stdout) <= options(text)


def test_the_engines_help_names_every_variable_it_and_its_host_read():
    documented = set()
    for row in marked_tables()[("env", "")]:
        if "brisant" in row["Read by"] or "Brisant4" in row["Read by"] or "JACK" in row["Read by"]:
            documented |= set(code_spans(row["Variable"]))
    documented.discard("IPC_ID")  # set by the engine for its host, never by a user
    assert {"SHOULD_SUICIDE", "HOME", "LV2_PATH"} <= documented
    environment = rendered("brisant").split("\nENVIRONMENT\n")[1].split("\nFILES\n")[0]
    assert documented <= set(re.findall(r"^ {7}(\w+)(?: |$)", environment, flags=re.M))


@pytest.mark.parametrize("args, expected", [
    (["--help", "runtime"], "help"),
    (["--version"], "version"),
    (["runtime", "--help"], "runtime"),        # only the first argument is read
    (["--help-me"], "runtime"),                # no option but the two
    (["-h"], "runtime"),
])
def test_only_help_or_version_as_the_first_argument_changes_what_the_engine_does(start_engine, args, expected):
    for folder in ("runtime", "--help-me", "-h"):
        (start_engine.cwd / folder).mkdir()
    engine = start_engine(args)
    if expected != "runtime":
        assert engine.wait() == 0
        assert engine.stderr_lines == []
        assert engine.stdout_lines[0] == ("Usage: brisant [RUNTIME_DIR]" if expected == "help" else f"brisant {VERSION}")
        assert not any((start_engine.cwd / folder / "log").exists() for folder in ("runtime", "--help-me", "-h"))
        return
    engine.wait_for_stderr(PROGRESS_LINES[-1])
    engine.send(b"RequestExitEvent\n")
    assert engine.wait() == 0
    assert not any(FAILURE_LINE in line for line in engine.stderr_lines)
    assert (start_engine.cwd / args[0] / "log" / "tarnel_brisant").is_file()
