"""A terminal's transcript: what its program prints, written to a file as it comes.

A thread follows the output by positions (docs/orchestrator.md, "Output as positions"): it keeps
the number of the first line it has not written, and on each change of the terminal (one
`changes:` watch) it reads the text from that line on and writes the lines the cursor has left.
Lines keep their numbers as they scroll, so each is written once, in order. When the program
ends, or the transcript is stopped, the rest is written too.
"""

from __future__ import annotations

import atexit
import io
import json
import os
import secrets
import threading
import time
import weakref
from typing import IO, TYPE_CHECKING, Any, Dict, List, Optional, Union

from ._errors import KeltoError
from ._waiting import outlive_at_exit, released_at_exit

if TYPE_CHECKING:
    from ._connection import TerminalConnection

__all__ = ["Transcript", "TranscriptSink"]

TranscriptSink = Union[str, "os.PathLike[str]", IO[str]]

# How long one watch waits at most: a stop that comes meanwhile wakes it.
_WATCH_MS = 1000

_running: "weakref.WeakSet[Transcript]" = weakref.WeakSet()
_stopped_at_exit = False


def _stop_all() -> None:
    for transcript in list(_running):
        transcript.stop()


def _register_stop_all() -> None:
    # Registered on first use, after the clients' own handlers: those run last and close the
    # terminals, once the transcripts have written what they show.
    global _stopped_at_exit
    if not _stopped_at_exit:  # twice at once does no harm: stopping is idempotent
        _stopped_at_exit = True
        atexit.register(_stop_all)


class Transcript:
    """Writes the output of terminal `terminal_id` to `sink` until stopped or the program
    ends; see `Terminal.log_to`."""

    def __init__(self, connection: "TerminalConnection", terminal_id: int,
                 sink: TranscriptSink) -> None:
        self._connection = connection
        self._id = terminal_id
        self._key = secrets.token_hex(8)
        self._stopping = threading.Event()
        self._next_line = 0  # the first line not written yet
        self._state: Optional[int] = None
        self._started = time.monotonic()
        self._cast = False
        if isinstance(sink, (str, os.PathLike)):
            path = os.fspath(sink)
            self._cast = path.endswith(".cast")
            header = self._cast_header() if self._cast else None
            self._file: IO[str] = open(path, "w", encoding="utf-8")
            self._owns_file = True
            if header is not None:
                self._file.write(header)
        elif isinstance(sink, (io.RawIOBase, io.BufferedIOBase)) or not hasattr(sink, "write"):
            raise TypeError(f"log must be a path or a file opened for text, not {sink!r}")
        else:
            self._file = sink
            self._owns_file = False
        self._thread = threading.Thread(target=self._follow, name="kelto-transcript",
                                        daemon=True)
        outlive_at_exit(self._thread)
        _register_stop_all()
        _running.add(self)
        self._thread.start()

    def stop(self) -> None:
        """Writes what is left and ends the transcript; returns once it is all written."""
        if not self._stopping.is_set():
            self._stopping.set()
            if self._thread.is_alive():
                try:
                    self._connection.execute("ScreenControl", id=0,
                                             action=f"changes:wake;{self._key}")
                except KeltoError:
                    pass  # the watch ends within its time
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def _cast_header(self) -> str:
        """The first line of an asciicast v2 recording: the terminal's size and the time."""
        entries = json.loads(self._connection.execute("List", retry=True, all=True)["content"])
        size = next(((entry["cols"], entry["rows"]) for entry in entries
                     if entry["id"] == self._id), (80, 24))
        return json.dumps({"version": 2, "width": size[0], "height": size[1],
                           "timestamp": int(time.time()),
                           "env": {"TERM": "xterm-256color"}}) + "\n"

    def _follow(self) -> None:
        try:
            while not self._stopping.is_set() and self._step(wait=True):
                pass
            self._step(wait=False)
        except KeltoError:
            pass  # the terminal is gone: nothing more to read
        finally:
            _running.discard(self)
            if self._owns_file:
                self._file.close()
            else:
                self._file.flush()
            released_at_exit()

    def _step(self, wait: bool) -> bool:
        """Waits for a change (with `wait`), then writes the lines that are done: those the
        cursor has left, or every one once the program has ended or without `wait`. Returns
        whether the program still runs."""
        state = "-" if self._state is None else str(self._state)
        limit = _WATCH_MS if wait else 0
        _, process, output = self._connection.steps([
            _control(0, f"changes:{self._id}={state};{limit};{self._key}"),
            {"type": "GetProcessState", "payload": {"id": self._id}},
            _control(self._id, f"output:{self._next_line}.0")])
        summary = json.loads(output["summary"])
        self._state = summary["state"]
        running = bool(process["running"])
        content: str = output["content"]
        first: int = summary["line"]
        lines = content.split("\n") if content else []
        done = summary["cursor"][0] if running and wait else first + len(lines)
        # Lines before `first` left the scrollback unread. Empty rows at the bottom are not in
        # the text, but those the cursor has left are empty lines that were printed.
        written = [lines[number - first] if number - first < len(lines) else ""
                   for number in range(max(self._next_line, first), done)]
        if written:
            self._write(written)
        self._next_line = max(self._next_line, done)
        return running

    def _write(self, lines: List[str]) -> None:
        if self._cast:
            at = round(time.monotonic() - self._started, 6)
            self._file.write("".join(json.dumps([at, "o", text + "\r\n"]) + "\n"
                                     for text in lines))
        else:
            self._file.write("".join(text + "\n" for text in lines))
        self._file.flush()


def _control(terminal_id: int, action: str) -> Dict[str, Any]:
    return {"type": "ScreenControl", "payload": {"id": terminal_id, "action": action}}
