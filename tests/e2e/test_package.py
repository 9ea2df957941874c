# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian package: scripts/package builds it from the build folder, dpkg-deb unpacks it into a
throw-away root, and the installed engine, its plugin host and the installed client run from
there; lintian finds nothing to warn about in it, and its copyright file is machine-readable."""
import gzip
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from debian.copyright import Copyright

from conftest import BUILD, ROOT
from brisant_client import EngineProcess
from schemas import validate
from ws_engine import wait_for

pytestmark = pytest.mark.skipif(shutil.which("dpkg-deb") is None or shutil.which("cpack") is None,
                                reason="needs dpkg-deb and cpack")

# Programs of the build folder that are tests, benchmarks or test tools: none is installed.
BUILD_ONLY = re.compile(r"(_tests|^bench_|^fuzz_|^replay_|^jack-test-client$|^describe-vst3$)")


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    result = subprocess.run([str(ROOT / "scripts" / "package"), "--no-build"], capture_output=True, text=True,
                            env={**os.environ, "BUILD_DIR": str(BUILD), "PACKAGE_DIR": str(out)}, timeout=600)
    assert result.returncode == 0, result.stderr
    deb = pathlib.Path(result.stdout.split()[-1])
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return deb, root


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()


def installed_env(home):
    """An environment that could reach nothing of the checkout: no build folder, no PYTHONPATH."""
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "BRISANT_BUILD_DIR")}
    return {**env, "HOME": str(home), "SHOULD_SUICIDE": "false", "JACK_NO_START_SERVER": "1"}


def test_the_package_holds_the_programs_and_the_client_and_depends_on_what_they_use(package):
    deb, root = package
    version = field(deb, "Version")
    assert deb.name == f"brisant_{version}_amd64.deb"
    assert (field(deb, "Package"), field(deb, "Architecture")) == ("brisant", "amd64")

    usr = root / "usr"
    engine = usr / "bin" / "brisant"
    assert engine.is_symlink() and engine.resolve() == (usr / "libexec" / "brisant" / "brisant").resolve()
    for program in ("libexec/brisant/brisant", "libexec/brisant/brisant-window", "libexec/brisant/Brisant4",
                    "bin/tracedump", "bin/brisant-client"):
        assert os.access(usr / program, os.X_OK), program
    assert (usr / "lib" / "python3" / "dist-packages" / "brisant_client" / "protocol.py").is_file()
    assert (usr / "share" / "doc" / "brisant" / "protocol.md").is_file()
    for page in ("brisant", "tracedump", "brisant-client"):
        assert gzip.decompress((usr / "share" / "man" / "man1" / f"{page}.1.gz").read_bytes()).startswith(b'.\\" DO NOT'), page
    assert sorted(p.name for p in (usr / "share" / "doc" / "brisant" / "schema").iterdir()) == \
        sorted(p.name for p in (ROOT / "docs" / "schema").glob("*.schema.json"))

    files = [p for p in root.rglob("*")]
    assert not [p for p in files if p.suffix == ".vst3" or p.suffix == ".so"], "test plugins are not installed"
    assert not [p for p in files if BUILD_ONLY.search(p.name)]
    assert not [p for p in files if p.name == "__pycache__" or p.parent.name == "tests"]

    depends = {re.split(r"[ (]", entry.strip())[0] for entry in field(deb, "Depends").split(",")}
    # Libraries the engine links (found by dpkg-shlibdeps) and the client's Python modules.
    assert {"libportaudio2", "libuv1", "libnng1", "libwslay1", "libsamplerate0", "libglfw3",
            "python3", "python3-websockets", "python3-numpy", "python3-soundfile"} <= depends


def test_the_installed_engine_starts_its_installed_host_and_the_installed_client_talks_to_it(package, tmp_path, home):
    _, root = package
    usr = root / "usr"
    env = installed_env(home)
    runtime = tmp_path / "runtime"
    with EngineProcess(runtime, binary=usr / "bin" / "brisant", env=env) as engine:
        host = usr / "libexec" / "brisant" / "Brisant4"
        log = runtime / "log" / "tarnel_brisant"
        wait_for(lambda: log.exists() and f"Starting subprocess: {host}" in log.read_text(errors="replace"),
                 what="the installed host's start")
        host_log = pathlib.Path(env.get("XDG_DATA_HOME", home / ".local" / "share")) / "Brisant4" / "logging-brisant4.txt"
        wait_for(lambda: host_log.exists() and "Connected to nng socket" in host_log.read_text(errors="replace"),
                 timeout=60, what="the installed host's connection")

        status = subprocess.run([str(usr / "bin" / "brisant-client"), "--port", str(engine.port), "status"],
                                cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
        assert status.returncode == 0, status.stderr
        document = json.loads(status.stdout)
        assert document["plugins"] == {}
        validate(document["audio"], "audio-status")
        engine.request_exit()
        assert engine.wait(60) == 0

    # The installed client starts the installed engine by itself, from any folder.
    launched = subprocess.run([str(usr / "bin" / "brisant-client"), "--launch", "--runtime", str(tmp_path / "launched"),
                               "status"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert launched.returncode == 0, launched.stderr
    validate(json.loads(launched.stdout)["audio"], "audio-status")


@pytest.mark.skipif(shutil.which("lintian") is None, reason="needs lintian")
def test_lintian_finds_no_error_and_no_warning_in_the_package(package):
    deb, _ = package
    result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", str(deb)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not re.search(r"^[EW]: ", result.stdout, flags=re.M), result.stdout


def test_the_copyright_file_names_every_licence_of_the_code_compiled_in(package):
    _, root = package
    with open(root / "usr" / "share" / "doc" / "brisant" / "copyright", encoding="utf-8") as text:
        copyright = Copyright(text, strict=True)
    assert copyright.header.upstream_name == "brisant"
    texts = {paragraph.license.synopsis for paragraph in copyright.all_license_paragraphs()}
    for paragraph in copyright.all_files_paragraphs():
        # Each licence a files paragraph names has its text in a paragraph of its own.
        for name in re.split(r" or | and ", paragraph.license.synopsis):
            assert name in texts, (paragraph.files, name)
    licence = {path: copyright.find_files_paragraph(path).license.synopsis for path in (
        "engine/main.cpp",
        "usr/share/juce/modules/juce_gui_basics/juce_gui_basics.cpp",
        "usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK/pluginterfaces/base/ipluginbase.h",
        "usr/lib/x86_64-linux-gnu/libimgui.a")}
    assert list(licence.values()) == ["GPL-3+", "GPL-3", "GPL-3", "Expat"], licence
