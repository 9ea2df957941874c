# SPDX-License-Identifier: GPL-3.0-or-later
"""LV2 plugins through Brisant4 and through the lilv reference host (lv2-reference-host, built
next to the host), for tests and the comparison benchmark.

``lv2_description(uri)`` is the XML description a load request carries (the URI as the file);
``load_lv2(host, slot, uri)`` loads it into a running host (True when the slot holds it);
``reference(uri, samples)`` runs the reference host over the samples (shape (channels, frames))
padded with ``tail`` frames of silence and returns (latency, outputs) with one row per audio
output port; ``host_matches_reference(output, latency, outputs)`` compares the host's output
(latency already removed) with the reference's first output ports shifted by the latency."""
import subprocess
import tempfile
import pathlib
from xml.sax.saxutils import quoteattr

import numpy as np

from conftest import BIN
from nng_harness import EVENT_REPORT, OPERATION_RESULT, encode_processor_operation


def lv2_description(uri, name=None):
    return (f'<PLUGIN name={quoteattr(name or uri)} descriptiveName={quoteattr(name or uri)} format="LV2" '
            f'category="" manufacturer="" version="" file={quoteattr(uri)} uniqueId="0" isInstrument="0" '
            f'numInputs="2" numOutputs="2"/>')


def load_lv2(host, slot, uri, timeout=60):
    host.send(encode_processor_operation(1, slot, lv2_description(uri)))
    reply = host.receive_until(lambda m: m.type == OPERATION_RESULT, timeout=timeout)[-1]
    # A load ends with its event, whether it filled the slot or not.
    host.receive_until(lambda m: m.type == EVENT_REPORT and m.event == 1 and m.slot == slot, timeout=timeout)
    return slot in reply.slots


def reference(uri, samples, tail=16384, env=None, timeout=60):
    channels, frames = samples.shape
    padded = np.zeros((channels, frames + tail), np.float32)
    padded[:, :frames] = samples
    with tempfile.TemporaryDirectory() as folder:
        source, target = pathlib.Path(folder) / "in.f32", pathlib.Path(folder) / "out.f32"
        padded.astype("<f4").tofile(source)
        run = subprocess.run([str(BIN / "lv2-reference-host"), uri, str(source), str(channels), str(frames + tail),
                              str(target)], capture_output=True, text=True, timeout=timeout, env=env)
        if run.returncode != 0:
            raise RuntimeError(f"the reference host failed ({run.returncode}): {run.stderr[-500:]}")
        words = run.stdout.split()
        latency, outputs = int(words[1]), int(words[3])
        data = np.fromfile(target, "<f4").reshape(outputs, frames + tail)
    return latency, data


def host_matches_reference(output, latency, outputs):
    """Channels the plugin has no output for (a block wider than its outputs) are not compared."""
    channels, frames = output.shape
    channels = min(channels, outputs.shape[0])
    if channels == 0 or latency + frames > outputs.shape[1]:
        return False
    return np.array_equal(output[:channels], outputs[:channels, latency:latency + frames], equal_nan=True)
