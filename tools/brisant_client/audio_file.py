# SPDX-License-Identifier: GPL-3.0-or-later
"""Audio files (libsndfile through python3-soundfile) and sample-rate conversion (libsamplerate,
the converter the engine itself uses, through ctypes).

Resampling goes through libsamplerate's best sinc converter because Debian packages no Python
binding for it, and because the engine converts uploaded chunks with exactly that converter: a
file converted by the client sounds as it would have if the engine had converted it.
"""
import ctypes
import ctypes.util
import pathlib

import numpy
import soundfile

from .errors import AudioFileError

SRC_SINC_BEST_QUALITY = 0


def read_audio(path):
    """(samples as (frames, channels) float32, sample rate) of a sound file."""
    try:
        # libsndfile says only "System error." for a missing or unreadable file.
        with open(path, "rb"):
            pass
        samples, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    except (OSError, RuntimeError, soundfile.SoundFileError) as exc:
        raise AudioFileError(f"cannot read {path}: {_reason(exc)}") from None
    if samples.shape[1] == 0:
        raise AudioFileError(f"cannot read {path}: it has no channels")
    return samples, rate


def _reason(exc):
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror.lower()
    text = str(exc)
    return text.split(": ", 1)[-1] if text.startswith("Error opening") else text


def default_subtype(path):
    """32-bit float where the format has it (the engine's samples pass unchanged), else the
    format's own default (24-bit for FLAC)."""
    kind = _format(path)
    return "FLOAT" if soundfile.check_format(kind, "FLOAT") else soundfile.default_subtype(kind)


def _format(path):
    suffix = pathlib.Path(path).suffix.lstrip(".").upper()
    formats = soundfile.available_formats()
    if suffix in ("WAV", "WAVE"):
        return "WAV"
    if suffix == "AIF":
        return "AIFF"
    if suffix not in formats:
        raise AudioFileError(f"cannot write {path}: unknown file type \".{suffix.lower()}\" "
                             f"(use .wav, .flac or another of: {', '.join(sorted(formats)).lower()})")
    return suffix


class AudioWriter:
    """A sound file written block by block; `close` finishes its header."""

    @staticmethod
    def check(path, subtype=None):
        """(format, subtype) for path; AudioFileError when the pair cannot be written."""
        kind = _format(path)
        subtype = (subtype or default_subtype(path)).upper()
        if not soundfile.check_format(kind, subtype):
            raise AudioFileError(f"cannot write {path}: {kind} files cannot hold {subtype} samples")
        return kind, subtype

    def __init__(self, path, sample_rate, channels, subtype=None):
        self.path = path
        kind, subtype = self.check(path, subtype)
        try:
            self.file = soundfile.SoundFile(str(path), "w", samplerate=int(sample_rate),
                                            channels=channels, format=kind, subtype=subtype)
        except (OSError, RuntimeError, soundfile.SoundFileError) as exc:
            raise AudioFileError(f"cannot write {path}: {_reason(exc)}") from None
        self.frames = 0

    def write(self, samples):
        try:
            self.file.write(samples)
        except (OSError, RuntimeError, soundfile.SoundFileError) as exc:
            raise AudioFileError(f"cannot write {self.path}: {_reason(exc)}") from None
        self.frames += len(samples)

    def close(self):
        self.file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_audio(path, samples, sample_rate, subtype=None):
    with AudioWriter(path, sample_rate, 1 if samples.ndim == 1 else samples.shape[1], subtype) as writer:
        writer.write(samples)


class _SrcData(ctypes.Structure):
    _fields_ = [("data_in", ctypes.POINTER(ctypes.c_float)),
                ("data_out", ctypes.POINTER(ctypes.c_float)),
                ("input_frames", ctypes.c_long), ("output_frames", ctypes.c_long),
                ("input_frames_used", ctypes.c_long), ("output_frames_gen", ctypes.c_long),
                ("end_of_input", ctypes.c_int), ("src_ratio", ctypes.c_double)]


class Resampler:
    """One-shot conversion of a whole file with libsamplerate's best sinc converter."""

    _library = None

    @classmethod
    def _load(cls):
        if cls._library is None:
            name = ctypes.util.find_library("samplerate") or "libsamplerate.so.0"
            try:
                library = ctypes.CDLL(name)
            except OSError:
                raise AudioFileError("sample-rate conversion needs libsamplerate (Debian package "
                                     "libsamplerate0), which is not installed") from None
            library.src_simple.argtypes = [ctypes.POINTER(_SrcData), ctypes.c_int, ctypes.c_int]
            library.src_simple.restype = ctypes.c_int
            library.src_strerror.argtypes = [ctypes.c_int]
            library.src_strerror.restype = ctypes.c_char_p
            cls._library = library
        return cls._library

    @classmethod
    def convert(cls, samples, from_rate, to_rate):
        """samples ((frames, channels) float32) converted from from_rate to to_rate."""
        if from_rate == to_rate:
            return samples
        library = cls._load()
        source = numpy.ascontiguousarray(samples, dtype=numpy.float32)
        frames, channels = source.shape
        ratio = to_rate / from_rate
        target = numpy.zeros((int(frames * ratio) + 1, channels), dtype=numpy.float32)
        data = _SrcData(source.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                        target.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                        frames, len(target), 0, 0, 1, ratio)
        error = library.src_simple(ctypes.byref(data), SRC_SINC_BEST_QUALITY, channels)
        if error:
            raise AudioFileError(f"cannot convert {from_rate} Hz to {to_rate} Hz: "
                                 f"{library.src_strerror(error).decode()}")
        return target[:data.output_frames_gen]
