"""The client: one connection to the orchestrator and the terminals it owns."""

from __future__ import annotations

import json
import os
import threading
import weakref
from typing import Any, List, Mapping, Optional, Set, Union

from ._connection import Connection, command
from ._errors import KeltoError
from ._launch import launch
from ._records import TerminalInfo
from ._terminal import Terminal

__all__ = ["Client", "default_client"]

PathLike = Union[str, "os.PathLike[str]"]


class Client:
    """A connection to the orchestrator (started when none runs) and the terminals it spawned.

    Terminals spawned with `own=True` (the default) are closed when the client is closed, when
    it is garbage-collected, and by the orchestrator itself when this process ends in any way,
    a crash or SIGKILL included. The connection is renewed on the next call after it ends.
    """

    def __init__(self) -> None:
        self._connection = Connection()
        self._owned: Set[int] = set()
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, _close_terminals, self._connection, self._owned)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def spawn(self, command_line: Optional[str] = None, *, title: Optional[str] = None,
              cwd: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None,
              cols: Optional[int] = None, rows: Optional[int] = None,
              scrollback: Optional[int] = None, own: bool = True) -> Terminal:
        """Starts `command_line` (run by /bin/sh; the user's shell when None) on a new terminal.

        The program runs in `cwd` (default: this process's working directory) with this
        process's environment plus `env` (TERM is the terminal's own, xterm-256color, unless
        `env` sets it). `cols` x `rows` default to 80x24; `scrollback` is the number of lines
        kept above the screen. With `own`, the terminal is closed along with this client.
        """
        script, overlay = launch(command_line, None if cwd is None else os.fspath(cwd), env)
        id_ = self._connection.call(
            "spawn", title if title is not None else (command_line or "shell")[:80],
            command=script, max_lines=scrollback, cols=cols, rows=rows, env=overlay)
        assert isinstance(id_, int)
        if own:
            with self._lock:
                self._owned.add(id_)
            self._connection.execute("ScreenControl", id=id_, action="close-with-client")
        return Terminal(self, id_, owned=own)

    def terminal(self, id: int) -> Terminal:
        """A Terminal object for an open terminal, by id (not owned by this client)."""
        return Terminal(self, id, owned=False)

    def list(self, all: bool = True) -> List[TerminalInfo]:
        """Every open terminal (with `all` False: those whose program still runs)."""
        reply = self._connection.execute("List", retry=True, all=all)
        return [TerminalInfo.from_entry(entry) for entry in json.loads(reply["content"])]

    def close(self) -> None:
        """Closes every terminal this client owns that is still open."""
        self._finalizer()

    def _forget(self, id_: int) -> None:
        with self._lock:
            self._owned.discard(id_)


def _close_terminals(connection: Connection, owned: Set[int]) -> None:
    ids = sorted(owned)
    owned.clear()
    if not ids:
        return
    try:  # one round trip for all of them; a terminal closed meanwhile is no error
        connection.call("batch", [command("ScreenClose", id=i, target="single") for i in ids],
                        parallel=True)
    except KeltoError:
        pass


_default: Optional[Client] = None
_default_lock = threading.Lock()


def default_client() -> Client:
    """The client that `kelto.spawn()` and `kelto.list()` use, created on first use."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Client()
        return _default
