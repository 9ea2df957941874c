# SPDX-License-Identifier: GPL-3.0-or-later
"""Client for the brisant engine's WebSocket protocol: message encoders and decoders
(`protocol`), a connection with a capture iterator (`EngineConnection`), starting an engine
(`EngineProcess`), audio files and resampling (`audio_file`), and the `brisant-client` commands
(`cli`)."""
# The release, as CMakeLists.txt names it for the programs.
__version__ = "0.1.0"

from .engine_connection import EngineConnection, find_port
from .engine_process import EngineProcess
from .errors import (AudioFileError, ClientError, ConnectionRefused, EngineClosed, EngineNotRunning,
                     NoAnswer, SecondClientRefused)

__all__ = ["EngineConnection", "EngineProcess", "find_port", "ClientError", "AudioFileError",
           "ConnectionRefused", "EngineClosed", "EngineNotRunning", "NoAnswer",
           "SecondClientRefused"]
