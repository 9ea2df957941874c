# SPDX-License-Identifier: GPL-3.0-or-later
"""What the client decides on its own, without an engine: which capture messages reveal a gap,
and sample-rate conversion."""
import pathlib
import sys

import numpy
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from brisant_client.audio_file import Resampler  # noqa: E402
from brisant_client.recorder import CaptureGapDetector  # noqa: E402


def test_full_capture_buffer_and_a_stall_are_gaps_and_a_slow_start_is_not():
    detector = CaptureGapDetector()
    timeline = [
        (0, 0.0),      # the engine's stream not yet delivering: not a gap
        (0, 2.0),
        (882, 2.02),
        (44096, 3.0),  # a full capture buffer: frames were dropped
        (882, 3.02),
        (0, 3.04),     # input stops ...
        (0, 3.9),
        (882, 4.0),    # ... for 0.96 s: under a second, not reported
        (0, 4.02),
        (882, 5.5),    # 1.48 s without input
        (0, 5.52),
    ]
    reports = [detector.observe(frames, 0.0, now) for frames, now in timeline]
    assert [i for i, text in enumerate(reports) if text] == [3, 9]
    assert "44096 frames" in reports[3] and "dropped" in reports[3]
    assert "no input arrived for 1.5 s" in reports[9]
    assert detector.finish(0.0, 6.6) == detector.gaps[-1]
    assert "for the last 1.1 s" in detector.gaps[-1]
    assert len(detector.gaps) == 3


@pytest.mark.parametrize("source, target", [(48000, 44100), (22050, 44100), (44100, 44100)])
def test_conversion_keeps_length_and_pitch(source, target):
    seconds, frequency = 2, 1000
    t = numpy.arange(source * seconds) / source
    stereo = numpy.stack([numpy.sin(2 * numpy.pi * frequency * t), 0.5 * numpy.sin(2 * numpy.pi * frequency * t)],
                         axis=1).astype(numpy.float32)
    converted = Resampler.convert(stereo, source, target)
    assert converted.dtype == numpy.float32 and converted.shape[1] == 2
    assert abs(len(converted) - target * seconds) <= 2
    middle = converted[target // 2:target // 2 + target, 0]
    assert numpy.argmax(numpy.abs(numpy.fft.rfft(middle))) == frequency
    assert numpy.max(numpy.abs(middle)) == pytest.approx(1.0, abs=0.01)
    assert numpy.max(numpy.abs(converted[target // 2:-target // 2, 1])) == pytest.approx(0.5, abs=0.01)
