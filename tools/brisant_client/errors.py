# SPDX-License-Identifier: GPL-3.0-or-later
"""Failures the client reports to its user as one message (never as a traceback)."""


class ClientError(Exception):
    """A failure with a message meant for the user; `exit_code` is what the command returns."""
    exit_code = 1


class EngineNotRunning(ClientError):
    """No engine to talk to: no port known, or the engine could not be started."""


class ConnectionRefused(ClientError):
    """Nothing listens on the port."""


class SecondClientRefused(ClientError):
    """The engine already serves a client and closed this connection with code 503."""


class EngineClosed(ClientError):
    """The engine ended the connection while a command still needed it."""


class NoAnswer(ClientError):
    """The engine did not answer within the time-out."""


class AudioFileError(ClientError):
    """An audio file that cannot be read or written, or whose format the command cannot take."""
