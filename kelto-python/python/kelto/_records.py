"""Typed records for what the orchestrator reports about terminals."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, List, Mapping, Optional

from ._errors import CommandFailed

__all__ = ["TerminalState", "TerminalInfo", "Completed"]


@dataclass(frozen=True)
class TerminalState:
    """Whether a terminal's program still runs, and its exit code once it has ended (128 + the
    signal's number when a signal ended it)."""

    running: bool
    exit_code: Optional[int]


@dataclass(frozen=True)
class TerminalInfo:
    """One terminal as `kelto.list()` reports it. Fields the orchestrator does not report are
    None."""

    id: int
    title: str
    command: str
    running: bool
    exit_code: Optional[int]
    cols: int
    rows: int
    alternate_screen: bool
    scrollback_lines: int
    age_ms: int
    pid: Optional[int] = None
    cursor_row: Optional[int] = None
    cursor_col: Optional[int] = None
    cursor_visible: Optional[bool] = None
    application_cursor_keys: Optional[bool] = None
    application_keypad: Optional[bool] = None
    window_title: Optional[str] = None

    @classmethod
    def from_entry(cls, entry: Mapping[str, Any]) -> "TerminalInfo":
        from ._launch import user_command

        known = {field.name for field in fields(cls)}
        values = {name: value for name, value in entry.items() if name in known}
        values["command"] = user_command(values.get("command", ""))
        return cls(**values)


@dataclass(frozen=True)
class Completed:
    """What `Terminal.run` gives back: the command's output as the screen showed it (one line
    per line the command wrote, however the terminal wrapped it, trailing blanks trimmed, no
    final line feed) and its exit code (-1 when the shell
    did not report one). `truncated` is true when the start of the output had left the
    scrollback before it was read: `output` is then its last part, and `lost_lines` says how
    many lines went before it."""

    output: str
    exit_code: int
    truncated: bool = False
    lost_lines: int = 0

    @property
    def lines(self) -> List[str]:
        """The output's lines, without line feeds; [] for no output.

        Example:

            with kelto.spawn("sh", ready=True) as shell:
                assert shell.run("echo a; echo b").lines == ["a", "b"]
        """
        return self.output.split("\n") if self.output else []

    def check(self) -> "Completed":
        """Returns self when the exit code is 0, else raises CommandFailed."""
        if self.exit_code != 0:
            raise CommandFailed(f"command exited with code {self.exit_code}",
                                screen=self.output, exit_code=self.exit_code)
        return self
