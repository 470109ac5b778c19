"""The client: one connection to the orchestrator and the terminals it owns."""

from __future__ import annotations

import contextlib
import json
import os
import threading
import weakref
from typing import Any, List, Optional

from ._client_core import ClientCore
from ._errors import KeltoError
from ._launch import launch, shell_of
from ._records import TerminalInfo
from ._spawn_options import DEFAULTS, ClientSpawnOptions, Unpack, check, spawn_signature
from ._terminal import Terminal
__all__ = ["Client", "default_client"]

# The scrollback of a terminal spawned with a transcript: the transcript reads the lines
# while they are kept, and a program printing flat out makes 100000 lines in a tenth of a second.
TRANSCRIPT_SCROLLBACK = 100_000


class Client:
    """A connection to the orchestrator (started when none runs) and the terminals it spawned.

    Terminals spawned with `own=True` (the default) are closed when the client is closed, when
    it is garbage-collected, and by the orchestrator itself when this process ends in any way,
    a crash or SIGKILL included. The connection is renewed on the next call after it ends.
    """

    def __init__(self) -> None:
        self._core = ClientCore()
        self._connection = self._core.connection
        self._finalizer = weakref.finalize(self, self._core.close_owned)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    @spawn_signature(ClientSpawnOptions, method=True)
    def spawn(self, command_line: Optional[str] = None,
              **options: Unpack[ClientSpawnOptions]) -> Terminal:
        """Starts `command_line` (run by /bin/sh; the user's shell when None) on a new terminal.

        The program runs in `cwd` (default: this process's working directory) with this
        process's environment plus `env` (TERM is the terminal's own, xterm-256color, unless
        `env` sets it). `cols` x `rows` default to 80x24; `scrollback` is the number of lines
        kept above the screen. With `own`, the terminal is closed along with this client.

        With `ready`, returns once the program is ready for input: a shell the package sets up
        (sh, bash, zsh) once its first prompt is shown (see `Terminal.wait_prompt`), any other
        program once it has printed something and then been still for 100 ms (10 s at most).
        With `log`, what the program prints is written there (see `Terminal.log_to`); the
        scrollback is then TRANSCRIPT_SCROLLBACK lines unless given, so that a burst of output
        is read before it leaves it.

        Raises SpawnFailed, naming it, when `cwd` is no directory to run in or the program of a
        simple command line is not found.

        Example:

            with kelto.spawn("sh", ready=True, title="builder") as shell:
                assert shell.run("echo ready").output == "ready"
        """
        check("spawn", options, ClientSpawnOptions)
        cwd, log, title = options.get("cwd"), options.get("log"), options.get("title")
        own = options.get("own", DEFAULTS["own"])
        ready = options.get("ready", DEFAULTS["ready"])
        scrollback = options.get("scrollback")
        script, overlay = launch(command_line, None if cwd is None else os.fspath(cwd),
                                 options.get("env"))
        if log is not None and scrollback is None:
            scrollback = TRANSCRIPT_SCROLLBACK
        marks = shell_of(command_line, overlay) is not None
        shown = title if title is not None else (command_line or "shell")[:80]
        id_ = self._connection.call(
            "spawn", shown, command=script, max_lines=scrollback, cols=options.get("cols"),
            rows=options.get("rows"), env=overlay, semantic=True if ready and not marks else None)
        assert isinstance(id_, int)
        instance = self._connection.current_instance()
        terminal = Terminal(self, id_, owned=own, title=shown, instance=instance)
        if own:
            self._core.own(id_, instance)
            self._connection.execute("ScreenControl", id=id_, action="close-with-client")
        try:
            if log is not None:
                terminal.log_to(log)
            if ready and marks:
                terminal.wait_prompt()
        except BaseException:
            with contextlib.suppress(KeltoError):
                terminal.close()
            raise
        return terminal

    def terminal(self, id: int) -> Terminal:
        """A Terminal object for an open terminal, by id (not owned by this client)."""
        title = next((entry.title for entry in self.list() if entry.id == id), None)
        return Terminal(self, id, owned=False, title=title,
                        instance=self._connection.current_instance())

    def list(self, all: bool = True) -> List[TerminalInfo]:
        """Every open terminal (with `all` False: those whose program still runs)."""
        reply = self._connection.execute("List", retry=True, all=all)
        return [TerminalInfo.from_entry(entry) for entry in json.loads(reply["content"])]

    def close(self) -> None:
        """Closes every terminal this client owns that is still open."""
        self._finalizer()


_default: Optional[Client] = None
_default_lock = threading.Lock()


def default_client() -> Client:
    """The client that `kelto.spawn()` and `kelto.list()` use, created on first use."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Client()
        return _default
