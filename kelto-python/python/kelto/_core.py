"""What a terminal object knows and does, for both faces: `kelto.Terminal` and
`kelto.aio.AsyncTerminal` each hold a `TerminalCore` and differ only in how they run its waits.

The core keeps the terminal's mark, a position in the orchestrator's numbering of the output
lines (docs/orchestrator.md, "Output as positions"): new output is what comes after it. Each
wait is written once here, as a generator of steps (see _steps.py); `_steps.drive` runs them on
the caller's thread, kelto.aio as coroutines.
"""

from __future__ import annotations

import json
import re
import time
from typing import Any, Dict, List, Optional, Pattern, Tuple, Union

from ._connection import TerminalConnection, command
from ._errors import InvalidPattern, KeltoError, ProgramExited, TimeoutExpired
from ._patterns import Alternatives, wait_pattern
from ._records import Completed
from ._steps import Call, Steps, Wait, at, summary
from ._waiting import QUICK_S

__all__ = ["TerminalCore", "PatternLike", "ExpectList", "TIMEOUT", "EOF", "compile_pattern"]

PatternLike = Union[str, "Pattern[str]"]


class _Outcome:
    """An entry of `expect`'s pattern list that stands for a way the wait ends without a
    match."""

    def __init__(self, name: str) -> None:
        self._name = name

    def __repr__(self) -> str:
        return f"kelto.{self._name}"


# In `expect`'s list: its index is returned when the time runs out, or when the program ends,
# instead of raising TimeoutExpired or ProgramExited.
TIMEOUT = _Outcome("TIMEOUT")
EOF = _Outcome("EOF")

ExpectEntry = Union[PatternLike, _Outcome]
ExpectList = Union[List[ExpectEntry], Tuple[ExpectEntry, ...]]

# A point in the terminal's output: a line number (lines keep theirs as they scroll) and a
# column in characters of that line's text (docs/orchestrator.md, "Output as positions").
Position = Tuple[int, int]

# A pattern no text matches: waiting for it waits for the program's end (or the time limit).
_NEVER = r"[^\s\S]"

# Where the orchestrator cannot run a pattern as Python does, the wait is for any new text, and
# the output is looked at once a second besides.
_ANY_TEXT = r"(?s)."
_SLICE_S = 1.0

# A command line run by hand where the shell writes no prompt marks: it writes them itself.
_MARKED_RUN = (" printf '\\033]133;C\\007'; {command}; "
               "printf '\\033]133;D;%s\\007' \"$?\"")


class TerminalCore:
    """One terminal's connection, name and place in its output, with its input and its waits.

    `mark` is where the new output starts: the end of the last match, or where the cursor was
    when the terminal was last typed into. `at_prompt` is whether the shell waits at its prompt
    and writes prompt marks, as last seen (None: not known yet).
    """

    __slots__ = ("connection", "id", "title", "mark", "at_prompt")

    def __init__(self, connection: TerminalConnection, title: Optional[str]) -> None:
        self.connection = connection
        self.id = connection.terminal_id
        self.title = title
        self.mark: Position = (0, 0)
        self.at_prompt: Optional[bool] = None

    def name(self) -> str:
        """The terminal as messages name it: its id and title."""
        return f"terminal {self.id}" + (f" ({self.title!r})" if self.title else "")

    # Input ---------------------------------------------------------------------------------

    def write(self, text: str) -> None:
        """Types `text`; output from the cursor on is new."""
        here, state, _ = self.connection.steps([
            self._here(), command("GetProcessState", id=self.id),
            command("ScreenWrite", id=self.id, text=text)])
        self._seen(here)
        if not state["running"]:
            raise self._nothing_to_type(state.get("exit_code"))

    def input(self, step: Dict[str, Any]) -> None:
        """Runs one command that types (keys, an interrupt); output from the cursor on is new."""
        try:
            here, _ = self.connection.steps([self._here(), step])
        except ProgramExited as exited:
            raise self._nothing_to_type(exited.exit_code) from None
        self._seen(here)

    def signal(self, action: str) -> None:
        """Sends the signal of a ScreenControl `action` (terminate, kill) to the program."""
        try:
            self.connection.execute("ScreenControl", id=self.id, action=action)
        except ProgramExited as exited:
            raise ProgramExited(
                f"the program of {self.name()} exited with code {exited.exit_code}; nothing "
                f"to {action}", exit_code=exited.exit_code, terminal_id=self.id) from None

    def _here(self) -> Dict[str, Any]:
        """Where the cursor stands before input: output from there on is new."""
        return command("ScreenControl", id=self.id, action="output:" + at(self.mark) + "+")

    def _nothing_to_type(self, exit_code: Optional[int]) -> ProgramExited:
        return ProgramExited(f"the program of {self.name()} exited with code {exit_code}; "
                             "nothing reads what is typed", exit_code=exit_code,
                             terminal_id=self.id)

    def _seen(self, reply: Dict[str, Any]) -> None:
        """Takes in where an output action found the output: the new output starts there."""
        found = summary(reply)
        self.mark = (found["from"][0], found["from"][1])
        self.at_prompt = found["prompt"]

    def screen(self) -> Optional[str]:
        """The screen for a failure to carry; None once the terminal is gone."""
        try:
            text: str = self.connection.call("read", self.id, False, retry=True)
            return text
        except KeltoError:
            return None

    # Waits ---------------------------------------------------------------------------------

    def wait_for_steps(self, pattern: str, timeout: float) -> "Steps[str]":
        def wait(ms: int) -> Dict[str, Any]:
            return command("WaitUntil", id=self.id, pattern=pattern, timeout_ms=ms)
        return self._wait_steps(wait, timeout,
                                f"{pattern!r} did not appear on the screen of {self.name()}",
                                f"before {pattern!r} appeared on the screen")

    def wait_stable_steps(self, ms: int, timeout: float) -> "Steps[str]":
        def wait(limit_ms: int) -> Dict[str, Any]:
            return command("WaitUntilStable", id=self.id, stable_ms=ms, timeout_ms=limit_ms)
        return self._wait_steps(
            wait, timeout, f"the screen of {self.name()} did not stay unchanged for {ms} ms",
            None, stable_ms=ms)

    def wait_exit_steps(self, timeout: float) -> "Steps[int]":
        def wait(ms: int) -> Dict[str, Any]:
            return command("WaitUntil", id=self.id, pattern=_NEVER, timeout_ms=ms)
        try:
            yield from self._wait_steps(wait, timeout,
                                        f"the program of {self.name()} did not exit", None)
        except ProgramExited as exited:
            assert exited.exit_code is not None
            return exited.exit_code
        raise AssertionError("a pattern that matches nothing matched")

    def _wait_steps(self, make: Any, timeout: float, waited_for: str, exited_before: Optional[str],
                    stable_ms: Optional[int] = None) -> "Steps[str]":
        """One wait command with `timeout`, cut into a quick first try and an interruptible
        rest; gives its content. Its failures say `waited_for` (what did not come) and
        `exited_before` (what the program's end came before; None: the orchestrator's words)."""
        deadline = time.monotonic() + timeout
        quick = True
        while True:
            remaining = max(0.0, deadline - time.monotonic())
            limit = min(remaining, QUICK_S) if quick else remaining
            try:
                reply = yield Wait(make, self.id, limit, quick, stable_ms=stable_ms)
                content: str = reply["content"]
                return content
            except TimeoutExpired as expired:
                if limit >= remaining:
                    raise TimeoutExpired(f"timed out after {timeout:g} s: {waited_for}",
                                         screen=expired.screen, terminal_id=self.id) from None
            except ProgramExited as exited:
                if exited_before is None:
                    raise
                raise ProgramExited(
                    f"the program of {self.name()} exited with code {exited.exit_code} "
                    f"{exited_before}", screen=exited.screen, exit_code=exited.exit_code,
                    terminal_id=self.id, reply=exited.reply) from None
            quick = False

    def prompt_steps(self, timeout: float) -> "Steps[None]":
        started = time.monotonic()
        deadline = started + timeout
        start = at(self.mark)
        while True:
            limit, quick, last = _limits(started, deadline)

            def wait(ms: int) -> Dict[str, Any]:
                return command("ScreenControl", id=self.id, action=f"marks:{start};{ms};B")

            try:
                reply = yield Wait(wait, self.id, limit, quick)
                break
            except TimeoutExpired:
                if last:
                    raise TimeoutExpired(
                        f"timed out after {timeout:g} s: no prompt of a shell with prompt marks "
                        f"appeared on {self.name()}", screen=(yield Call(self.screen)),
                        terminal_id=self.id) from None
            except ProgramExited as exited:
                raise ProgramExited(
                    f"the program of {self.name()} exited with code {exited.exit_code} before "
                    "its prompt appeared", screen=(yield Call(self.screen)),
                    exit_code=exited.exit_code, terminal_id=self.id) from None
        found = json.loads(reply["summary"])
        prompt = [mark for mark in found["marks"] if mark[0] == "B"][-1]
        self.mark = (prompt[1], prompt[2])
        self.at_prompt = found["prompt"]

    def expect_any_steps(self, pattern: Union[PatternLike, ExpectList],
                         timeout: float) -> "Steps[Any]":
        """`expect` of one pattern (giving its match) or of a list (giving the index and the
        match, or the index of TIMEOUT or EOF with None)."""
        if isinstance(pattern, (str, re.Pattern)):
            return (yield from self.expect_steps(compile_pattern(pattern), timeout))
        entries = list(pattern)
        indices = [i for i, entry in enumerate(entries) if not isinstance(entry, _Outcome)]
        if not indices:
            raise TypeError("expect needs at least one pattern in its list")
        patterns = [compile_pattern(entries[i]) for i in indices]  # type: ignore[arg-type]
        alternatives = Alternatives(patterns)
        try:
            found = yield from self.expect_steps(alternatives, timeout)
        except TimeoutExpired:
            if TIMEOUT in entries:
                return entries.index(TIMEOUT), None
            raise
        except ProgramExited:
            if EOF in entries:
                return entries.index(EOF), None
            raise
        return indices[alternatives.index], found

    def expect_steps(self, regex: "Union[Pattern[str], Alternatives]", timeout: float,
                     write: Optional[str] = None) -> "Steps[re.Match[str]]":
        """Waits for `regex` in the new output (after typing `write`, when given)."""
        started = time.monotonic()
        deadline = started + timeout
        # With text to type, the new output starts where the cursor is when the wait begins,
        # if that is after the mark; the reply says where that was.
        start = at(self.mark) + ("+" if write is not None else "")
        wanted, flags = (regex.wait if isinstance(regex, Alternatives) else wait_pattern(regex))
        seen_end: Optional[str] = None  # where the text last looked at ends
        while True:
            limit, quick, last = _limits(started, deadline)
            looking = wanted is not None  # for the pattern itself, else for any new text
            if not looking:
                limit = min(limit, _SLICE_S)
                last = last and limit >= deadline - time.monotonic()
            # The time limit goes between the two halves; the pattern is the action's tail.
            head, tail = ((f"expect:{start};", f";{flags};{wanted}") if looking
                          else (f"expect:{seen_end or start};", f";;{_ANY_TEXT}"))
            ended: Optional[KeltoError] = None

            def wait(ms: int, head: str = head, tail: str = tail) -> Dict[str, Any]:
                return command("ScreenControl", id=self.id, action=f"{head}{ms}{tail}")

            try:
                reply = yield Wait(wait, self.id, limit, quick, write=write)
            except InvalidPattern:
                write = None
                if not looking:
                    raise
                wanted = None  # RE2 does not take it after all
                continue
            except (TimeoutExpired, ProgramExited) as failure:
                if failure.reply is None:
                    raise
                ended, reply = failure, failure.reply
            write = None
            found_at = summary(reply)
            if looking or seen_end is None:
                start = at(found_at["from"])
            if not looking:  # the wait looked at the newest text only: look from the mark
                reply = yield Call(lambda: self.connection.execute(
                    "ScreenControl", id=self.id, action="output:" + start))
                found_at = summary(reply)
            found = self._search(regex, reply["content"], found_at)
            if found:
                return found
            if isinstance(ended, ProgramExited):
                raise ProgramExited(
                    f"the program of {self.name()} exited with code {ended.exit_code} "
                    f"before {_described(regex)} appeared", screen=(yield Call(self.screen)),
                    exit_code=ended.exit_code, terminal_id=self.id)
            if isinstance(ended, TimeoutExpired) and last:
                raise TimeoutExpired(
                    f"timed out after {timeout:g} s: {_described(regex, missing=True)} in the new "
                    f"output of {self.name()}", screen=(yield Call(self.screen)),
                    terminal_id=self.id)
            if ended is None and looking:
                wanted = None  # RE2 saw a match that Python does not: wait for new text
            seen_end = at(_end_of(reply["content"], found_at["line"]))

    def _search(self, regex: "Union[Pattern[str], Alternatives]", content: str,
                found_at: Dict[str, Any]) -> Optional["re.Match[str]"]:
        """Searches `content` from where the new output starts; a match moves the mark to its
        end."""
        self.at_prompt = found_at["prompt"]
        found = regex.search(content, found_at["start"])
        if found:
            self.mark = _position(content, found_at["line"], found.end())
        return found

    def run_steps(self, command_line: str, timeout: float) -> "Steps[Completed]":
        """Runs one command line in the shell; gives its output and exit code."""
        started = time.monotonic()
        deadline = started + timeout
        if not self.at_prompt:  # not known, or the prompt had not come when last seen
            self._seen((yield Call(lambda: self.connection.execute(
                "ScreenControl", id=self.id, action="output:" + at(self.mark) + "+"))))
        # Several lines are one command in braces, so that the shell runs them as one.
        line = command_line if "\n" not in command_line else "{ " + command_line + "\n}"
        if self.at_prompt:
            typed, kinds = line, "DB"  # the end of the command, then the next prompt
        else:
            typed, kinds = _MARKED_RUN.format(command=line), "CD"
        write: Optional[str] = typed + "\r"
        start = at(self.mark) + "+"
        while True:
            limit, quick, last = _limits(started, deadline)

            def wait(ms: int, start: str = start) -> Dict[str, Any]:
                return command("ScreenControl", id=self.id, action=f"marks:{start};{ms};{kinds}")

            try:
                reply = yield Wait(wait, self.id, limit, quick, write=write)
                break
            except TimeoutExpired as expired:
                if expired.reply is None:
                    raise
                if last:
                    screen = yield Call(self.screen)
                    raise TimeoutExpired(
                        f"timed out after {timeout:g} s: {command_line!r} did not end on "
                        f"{self.name()}", screen=_shown_as_typed(screen, typed, line),
                        terminal_id=self.id) from None
                start = at(summary(expired.reply)["from"])
            write = None
        return self._completed(reply["content"], summary(reply))

    def _completed(self, content: str, found_at: Dict[str, Any]) -> Completed:
        """The output and exit code of the command whose marks the reply lists."""
        marks = found_at["marks"]
        # The command's end is the first that follows a start of output: an end before that
        # belongs to a command before it whose prompt had not come yet.
        started = next((i for i, mark in enumerate(marks) if mark[0] in "Cc"), 0)
        end = next(i for i in range(started, len(marks)) if marks[i][0] == "D")
        # The output starts at its own mark (C), or where the shell cannot write one, after the
        # line feed that ends the echoed command line (c).
        begin = next((i for i in range(end - 1, -1, -1) if marks[i][0] in "Cc"), None)
        first_line = found_at["line"]
        end_at = (marks[end][1], marks[end][2])
        begin_at = (marks[begin][1], marks[begin][2]) if begin is not None else end_at
        lost = max(0, first_line - begin_at[0])
        output = content[_offset(content, first_line, begin_at):
                         _offset(content, first_line, end_at)]
        if output.endswith("\n"):
            output = output[:-1]
        output = _unwrapped(output, max(first_line, begin_at[0]), found_at["wrapped"])
        # The next prompt is new output for `expect`; a `write` counts from after it.
        self.mark = end_at
        self.at_prompt = found_at["prompt"]
        code = marks[end][3]
        return Completed(output=output, exit_code=code if code is not None else -1,
                         truncated=lost > 0, lost_lines=lost)


def _limits(started: float, deadline: float) -> Tuple[float, bool, bool]:
    """A step's time limit, whether it is quick, and whether it is the last."""
    now = time.monotonic()
    remaining = max(0.0, deadline - now)
    quick_left = QUICK_S - (now - started)
    # The orchestrator counts whole milliseconds: less than one left is no quick step.
    quick = quick_left >= 0.001
    limit = min(remaining, quick_left) if quick else remaining
    return limit, quick, limit >= remaining


def _described(regex: "Union[Pattern[str], Alternatives]", missing: bool = False) -> str:
    """The patterns as the caller wrote them: "'p'" or "any of 'p', 'q'"; with `missing`, as
    not having appeared."""
    if isinstance(regex, Alternatives):
        listed = ", ".join(repr(one.pattern) for one in regex.patterns)
        return f"none of {listed} appeared" if missing else f"any of {listed}"
    return f"{regex.pattern!r} did not appear" if missing else repr(regex.pattern)


def _shown_as_typed(screen: Optional[str], typed: str, line: str) -> Optional[str]:
    """`screen` with the command line that `run` typed shown as the caller wrote it (rows may
    break it anywhere)."""
    if screen is None or typed == line:
        return screen
    anywhere = "\n?".join(re.escape(character) for character in typed)
    return re.sub(anywhere, lambda _: line, screen, count=1)


# Patterns given as text, compiled: an agent's loop waits for the same few again and again.
_compiled: Dict[str, "Pattern[str]"] = {}
_MAX_COMPILED = 256


def compile_pattern(pattern: PatternLike) -> "Pattern[str]":
    """`pattern` compiled with re.MULTILINE (a compiled pattern as it is); InvalidPattern when
    it does not compile."""
    if isinstance(pattern, re.Pattern):
        return pattern
    found = _compiled.get(pattern)
    if found is not None:
        return found
    try:
        regex = re.compile(pattern, re.MULTILINE)
    except re.error as error:
        raise InvalidPattern(f"invalid pattern: {error}") from None
    if len(_compiled) >= _MAX_COMPILED:
        _compiled.clear()
    _compiled[pattern] = regex
    return regex


def _position(content: str, first_line: int, offset: int) -> Position:
    """The position of `offset` in `content`, text whose first line is line `first_line`."""
    line_start = content.rfind("\n", 0, offset) + 1
    return (first_line + content.count("\n", 0, offset), offset - line_start)


def _offset(content: str, first_line: int, point: Position) -> int:
    """Where position `point` is in `content` (its line's end when past it; 0 when it lies before
    the text, len(content) when after it)."""
    if point[0] < first_line:
        return 0
    lines = point[0] - first_line  # line feeds before the line of `point`
    breaks = content.count("\n")
    if lines > breaks:
        return len(content)
    start = 0
    if lines <= breaks - lines:
        for _ in range(lines):
            start = content.find("\n", start) + 1
    else:  # a command's end is near the end of a long text: count back from there
        start = len(content)
        for _ in range(breaks - lines + 1):
            start = content.rfind("\n", 0, start)
        start += 1
    end = content.find("\n", start)
    return min(start + point[1], len(content) if end < 0 else end)


def _unwrapped(text: str, first_line: int, wrapped: List[List[int]]) -> str:
    """`text`, whose first line is line `first_line`, with each line that the terminal wrapped
    at its width joined to the next, as the program wrote it: the orchestrator lists them with
    the blanks each ends in at the wrap, which the text has trimmed."""
    blanks = {line: count for line, count in wrapped}
    if not blanks:
        return text
    lines = text.split("\n")
    joined = [lines[0]]
    for number, line in enumerate(lines[1:], first_line):
        if number in blanks:
            joined[-1] += " " * blanks[number] + line
        else:
            joined.append(line)
    return "\n".join(joined)


def _end_of(content: str, first_line: int) -> Position:
    """The position just after the last character of `content`."""
    return _position(content, first_line, len(content))
