"""The package's exceptions: one class per cause, each a RuntimeError so that older handlers that
catch RuntimeError keep working, and each carrying what the orchestrator reported with it."""

from __future__ import annotations

import re
from typing import Any, Dict, Optional

__all__ = [
    "KeltoError",
    "TimeoutExpired",
    "ProgramExited",
    "NoSuchTerminal",
    "InvalidPattern",
    "ConnectionLost",
    "CommandFailed",
    "UnknownKey",
    "SpawnFailed",
    "error_from_message",
    "own_message",
]


class KeltoError(RuntimeError):
    """A command failed. `screen` is the terminal's screen when the orchestrator reported it
    (failed waits do), else None; `exit_code` is the program's exit code when it had ended."""

    def __init__(self, message: str, *, screen: Optional[str] = None,
                 exit_code: Optional[int] = None, terminal_id: Optional[int] = None,
                 reply: Optional[Dict[str, Any]] = None) -> None:
        super().__init__(message)
        self.screen = screen
        self.exit_code = exit_code
        self.terminal_id = terminal_id
        self.reply = reply  # the failed command's whole result, where there was one


class TimeoutExpired(KeltoError):
    """A wait ran out of time before what it waited for appeared."""


class ProgramExited(KeltoError):
    """The terminal's program ended before what was waited for appeared; see `exit_code`."""


class NoSuchTerminal(KeltoError):
    """The terminal is not open (never was, was closed, or was closed while waiting)."""


class InvalidPattern(KeltoError):
    """A regular expression did not compile."""


class ConnectionLost(KeltoError):
    """The connection to the orchestrator ended while the call was in flight. The client opens
    a new connection on its next call; the terminals live on in the orchestrator."""


class CommandFailed(KeltoError):
    """`Completed.check()` found a non-zero exit code; `screen` holds the command's output."""


class UnknownKey(KeltoError):
    """`send_keys` was given a key name that is not known; nothing of that call was typed."""


class SpawnFailed(KeltoError):
    """The program could not be started: it is not found, or its working directory is not
    one to run in. The message names the program or the directory."""


_EXITED = re.compile(r"exited with code (-?\d+)")
_TERMINAL = re.compile(r"terminal (?:with id )?(\d+)")
# What the module puts in front of the orchestrator's text: the package's messages are the
# orchestrator's own, or its own words.
_MODULE_PREFIX = re.compile(r"^(?:Spawn|Write|Read|Close|Get info|WaitUntil|WaitUntilStable|"
                            r"ScreenDiff|Extract|Execution|Batch) failed: ")

# The orchestrator's wordings, most specific first; the first that occurs names the class.
_CAUSES = (
    ("channel closed", ConnectionLost),
    ("invalid pattern: ", InvalidPattern),
    ("unknown key `", UnknownKey),
    ("no terminal with id ", NoSuchTerminal),
    ("was closed while waiting", NoSuchTerminal),
    ("timed out after ", TimeoutExpired),
    ("exited with code ", ProgramExited),
)


def error_from_message(message: str, screen: Optional[str] = None,
                       reply: Optional[Dict[str, Any]] = None) -> KeltoError:
    """The exception for one failure text of the module or the orchestrator (with or without
    the module's "<Method> failed: " prefix, which is left out); `reply` is the failed
    command's result."""
    message = own_message(message)
    cls = KeltoError
    for marker, cause in _CAUSES:
        if marker in message:
            cls = cause
            break
    exited = _EXITED.search(message)
    terminal = _TERMINAL.search(message)
    return cls(message, screen=screen,
               exit_code=int(exited.group(1)) if exited else None,
               terminal_id=int(terminal.group(1)) if terminal else None, reply=reply)


def own_message(message: str) -> str:
    """`message` without the module's "<Method> failed: " prefix."""
    return _MODULE_PREFIX.sub("", message, count=1)
