"""kelto: drive command-line programs through real terminals.

    import kelto

    with kelto.spawn("bash --norc") as term:
        result = term.run("ls /")
        print(result.exit_code, result.output)

`spawn()` starts a program on a terminal hosted by the kelto orchestrator (started when none
runs) and returns a `Terminal`. `Terminal.expect()` waits for new output, `run()` runs a shell
command and returns its output and exit code, `send_keys()` types keys by name. Errors are
RuntimeError subclasses, one per cause. `kelto.aio` offers the same as coroutines. The
low-level client is `kelto_python.KeltoClient`.
"""

from __future__ import annotations

from typing import List, Optional

from ._client import Client, default_client
from ._errors import (CommandFailed, ConnectionLost, InvalidPattern, KeltoError, NoSuchTerminal,
                      ProgramExited, SpawnFailed, TimeoutExpired, UnknownKey)
from ._records import Completed, TerminalInfo, TerminalState
from ._spawn_options import SpawnOptions, Unpack, check, spawn_signature
from ._terminal import EOF, TIMEOUT, Terminal
__all__ = [
    "spawn", "list", "Client", "Terminal", "default_client",
    "Completed", "TerminalInfo", "TerminalState",
    "KeltoError", "TimeoutExpired", "ProgramExited", "NoSuchTerminal", "InvalidPattern",
    "ConnectionLost", "CommandFailed", "UnknownKey", "SpawnFailed", "TIMEOUT", "EOF",
]


@spawn_signature(SpawnOptions)
def spawn(command_line: Optional[str] = None, **options: Unpack[SpawnOptions]) -> Terminal:
    """Starts `command_line` on a new terminal of the default client; see `Client.spawn`.

    The terminal is closed by `Terminal.close()`, at the end of a `with` block, or by the
    orchestrator when this process ends, however it ends.
    """
    check("spawn", options, SpawnOptions)
    return default_client().spawn(command_line, **options)


def list(all: bool = True) -> List[TerminalInfo]:  # noqa: A001 - kelto.list() reads best
    """Every open terminal of the orchestrator as typed records (with `all` False: only those
    whose program still runs)."""
    return default_client().list(all=all)
