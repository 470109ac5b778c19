"""A terminal session as an object: input, screens, waits, and output as a stream."""

from __future__ import annotations

import json
import re
import time
from typing import (TYPE_CHECKING, Any, Callable, Dict, List, Optional, Pattern, Tuple, TypeVar,
                    Union, overload)

from ._connection import command, failure_of
from ._errors import (InvalidPattern, KeltoError, NoSuchTerminal, ProgramExited, TimeoutExpired,
                      error_from_message)
from ._patterns import Alternatives, wait_pattern
from ._records import Completed, TerminalInfo, TerminalState
from ._steps import Call, Outcome, Steps, Wait, advance
from ._transcript import Transcript, TranscriptSink
from ._waiting import QUICK_S, interruptible

if TYPE_CHECKING:
    from ._client import Client

__all__ = ["Terminal", "PatternLike", "ExpectList", "TIMEOUT", "EOF"]

T = TypeVar("T")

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

# The summaries of output actions are JSON objects the orchestrator writes without blanks, so
# the C scanner behind json.loads reads them directly (json.loads costs three Python calls more,
# which show in every round trip).
_scan_json: Callable[[str, int], Tuple[Any, int]] = getattr(json.JSONDecoder(), "scan_once")

# A command line run by hand where the shell writes no prompt marks: it writes them itself.
_MARKED_RUN = (" printf '\\033]133;C\\007'; {command}; "
               "printf '\\033]133;D;%s\\007' \"$?\"")


class Terminal:
    """One terminal session of the orchestrator, running one program.

    Made by `kelto.spawn()` or `Client.spawn()`; usable as a context manager that closes it.
    `expect` and `run` see the program's output as a stream: each only looks at what came
    after the previous `write`, `send_keys`, `expect` or `run` on this object. Where the
    output stands is kept by the orchestrator, which numbers every line that was ever on the
    screen; this object keeps only its mark, a position in that numbering.
    """

    def __init__(self, client: "Client", id: int, *, owned: bool = False,
                 title: Optional[str] = None, instance: Optional[str] = None) -> None:
        self.client = client
        self.id = id
        self.owned = owned
        self.title = title
        # Calls about this terminal fail as NoSuchTerminal once its orchestrator has stopped.
        self._connection = client._connection.bound(id, instance)
        self._mark: Position = (0, 0)
        # Whether the shell waits at its prompt and writes prompt marks, as last seen.
        self._at_prompt: Optional[bool] = None
        self._transcript: Optional[Transcript] = None

    def __repr__(self) -> str:
        return f"<kelto.Terminal id={self.id}>"

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except KeltoError:
            pass  # the block's own exception is the one that counts

    def _name(self) -> str:
        """The terminal as messages name it: its id and title."""
        return f"terminal {self.id}" + (f" ({self.title!r})" if self.title else "")

    # Input ---------------------------------------------------------------------------------

    @overload
    def write(self, text: str) -> None: ...

    @overload
    def write(self, text: str, *, expect: PatternLike,
              timeout: float = 10.0) -> "re.Match[str]": ...

    def write(self, text: str, *, expect: Optional[PatternLike] = None,
              timeout: float = 10.0) -> Optional["re.Match[str]"]:
        """Types `text` exactly as given: "\\r" is Enter, "\\x03" Ctrl+C (see `send_keys` for
        keys by name). Output from here on counts as new for `expect`.

        With `expect`, also waits for that pattern as `expect` does and returns the match:
        `write("ls\\r", expect=r"^\\$ ?$")` is one round trip to the orchestrator.

        Raises ProgramExited, as `send_keys` does, when the program has ended.
        """
        if expect is not None:
            return self._drive(self._expect_steps(_compile(expect), timeout, write=text))
        here, state, _ = self._connection.steps([
            self._here(), command("GetProcessState", id=self.id),
            command("ScreenWrite", id=self.id, text=text)])
        self._seen(here)
        if not state["running"]:
            raise self._nothing_to_type(state.get("exit_code"))
        return None

    @overload
    def sendline(self, text: str = "") -> None: ...

    @overload
    def sendline(self, text: str = "", *, expect: PatternLike,
                 timeout: float = 10.0) -> "re.Match[str]": ...

    def sendline(self, text: str = "", *, expect: Optional[PatternLike] = None,
                 timeout: float = 10.0) -> Optional["re.Match[str]"]:
        """Types `text` and Enter; otherwise as `write`.

        Example:

            with kelto.spawn("sh", ready=True) as shell:
                shell.sendline("echo $((6 * 7))")
                assert shell.expect(r"^42$")
        """
        if expect is None:
            return self.write(text + "\r")
        return self.write(text + "\r", expect=expect, timeout=timeout)

    def send_keys(self, *keys: str) -> None:
        """Types keys by name, in order, as the program's terminal modes want them:
        `send_keys("Up", "C-c", "Tab", "Escape", ":", "w", "q", "Enter")`. A single character
        is that character; names and modifiers are listed in docs/orchestrator.md.

        A name that is not known raises UnknownKey and types nothing; a program that has ended
        raises ProgramExited."""
        if not keys:
            return
        names = ["Space" if key == " " else key for key in keys]
        self._input(command("ScreenControl", id=self.id, action="key:" + " ".join(names)))

    def interrupt(self) -> None:
        """Types the terminal's interrupt character (Ctrl+C unless the program changed it)."""
        self._input(command("ScreenControl", id=self.id, action="interrupt"))

    def eof(self) -> None:
        """Types the end-of-input character (Ctrl+D unless the program changed it): a program
        reading its input line by line sees the end of it.

        Example:

            with kelto.spawn("cat") as cat:
                cat.eof()
                assert cat.wait_exit() == 0
        """
        self._input(command("ScreenControl", id=self.id, action="eof"))

    def terminate(self) -> None:
        """Sends SIGTERM to the program (and to the terminal's foreground programs); see
        `wait_exit` for its end.

        Example:

            with kelto.spawn("sleep 30") as sleeper:
                sleeper.terminate()
                assert sleeper.wait_exit() == 128 + 15
        """
        self._signal("terminate")

    def kill(self) -> None:
        """Sends SIGKILL to the program (and to the terminal's foreground programs).

        Example:

            with kelto.spawn("sh -c 'trap \"\" TERM; sleep 30'") as stubborn:
                stubborn.kill()
                assert stubborn.wait_exit() == 128 + 9
        """
        self._signal("kill")

    def _signal(self, action: str) -> None:
        try:
            self._connection.execute("ScreenControl", id=self.id, action=action)
        except ProgramExited as exited:
            raise ProgramExited(
                f"the program of {self._name()} exited with code {exited.exit_code}; nothing "
                f"to {action}", exit_code=exited.exit_code, terminal_id=self.id) from None

    def _here(self) -> Dict[str, Any]:
        """Where the cursor stands before input: output from there on is new."""
        return command("ScreenControl", id=self.id, action="output:" + _at(self._mark) + "+")

    def _input(self, step: Dict[str, Any]) -> None:
        try:
            here, _ = self._connection.steps([self._here(), step])
        except ProgramExited as exited:
            raise self._nothing_to_type(exited.exit_code) from None
        self._seen(here)

    def _nothing_to_type(self, exit_code: Optional[int]) -> ProgramExited:
        return ProgramExited(f"the program of {self._name()} exited with code {exit_code}; "
                             "nothing reads what is typed", exit_code=exit_code,
                             terminal_id=self.id)

    # Screens -------------------------------------------------------------------------------

    def read(self) -> str:
        """The screen as text: one line per row, trailing blanks trimmed, empty rows at the
        bottom left out."""
        text: str = self._connection.call("read", self.id, False, retry=True)
        return text

    def history(self) -> str:
        """The scrollback lines followed by the screen, as text."""
        text: str = self._connection.call("read", self.id, True, retry=True)
        return text

    def diff(self) -> str:
        """What changed since the previous `diff` of this terminal ("(no change)", or rows as
        "<row>| text" and scrolled-off lines as "+ text"; see docs/orchestrator.md)."""
        text: str = self._connection.call("screen_diff", self.id)
        return text

    def extract(self, pattern: str, history: bool = True) -> List[Dict[str, str]]:
        """One dict of named groups per match of the RE2 `pattern` over the history (or only
        the screen)."""
        found: List[Dict[str, str]] = self._connection.call("extract", self.id, pattern, history,
                                                            retry=True)
        return found

    def resize(self, cols: int, rows: int) -> None:
        """Resizes the terminal; its programs get SIGWINCH."""
        self._connection.execute("ScreenControl", id=self.id, action=f"resize:{cols}x{rows}")

    # State ---------------------------------------------------------------------------------

    def state(self) -> TerminalState:
        """Whether the program still runs, and its exit code once it has ended."""
        reply = self._connection.execute("GetProcessState", retry=True, id=self.id)
        return TerminalState(running=reply["running"], exit_code=reply.get("exit_code"))

    def info(self) -> TerminalInfo:
        """Everything `kelto.list()` reports about this terminal."""
        for entry in self.client.list():
            if entry.id == self.id:
                return entry
        raise error_from_message(f"no terminal with id {self.id}")

    # Waits ---------------------------------------------------------------------------------
    #
    # Each wait is written once, as a generator of steps (see _steps.py): `Wait` for one wait
    # command on the orchestrator, `Call` for a quick call. The methods here run the steps on
    # this thread; kelto.aio runs the same generators as coroutines.

    def wait_for(self, pattern: str, timeout: float = 10.0) -> str:
        """Waits until the RE2 `pattern` matches the screen as it is (old text included: for
        full-screen programs) and returns that screen."""
        return self._drive(self._wait_for_steps(pattern, timeout))

    def wait_prompt(self, timeout: float = 10.0) -> None:
        """Waits until the shell shows its next prompt and waits for a command (the first one,
        right after `spawn`); output from there on is new for `expect`.

        It follows the prompt marks of the shells the package sets up (sh, bash, zsh), so it
        needs one of those; `spawn(..., ready=True)` calls it for them.

        Example:

            shell = kelto.spawn("sh")
            shell.wait_prompt()     # typing now reaches the shell, not the start-up
            shell.close()
        """
        self._drive(self._prompt_steps(timeout))

    def wait_stable(self, ms: int = 200, timeout: float = 10.0) -> str:
        """Waits until the screen has not changed for `ms` milliseconds; returns it."""
        return self._drive(self._wait_stable_steps(ms, timeout))

    def wait_exit(self, timeout: float = 10.0) -> int:
        """Waits until the program has ended and returns its exit code."""
        return self._drive(self._wait_exit_steps(timeout))

    @overload
    def expect(self, pattern: PatternLike, timeout: float = 10.0) -> "re.Match[str]": ...

    @overload
    def expect(self, pattern: ExpectList,
               timeout: float = 10.0) -> Tuple[int, Optional["re.Match[str]"]]: ...

    def expect(self, pattern: Union[PatternLike, ExpectList],
               timeout: float = 10.0) -> Any:
        """Waits for `pattern` in the output that came after the previous `write`,
        `send_keys`, `expect` or `run` of this terminal, and returns the match.

        `pattern` is a Python regular expression, compiled with re.MULTILINE so that `^` and `$`
        match at each line (a compiled pattern is used as it is). The text is the terminal's
        history (scrollback and screen) from the start of the line where the new output begins,
        with rows' trailing blanks trimmed; the match's `string` is that text and its `pos`
        where the new output begins. Old text, such as the prompt that was on the screen before
        the last `write`, never matches, nor does text that looks the same as old text. The
        next `expect` starts after the end of this match.

        Raises TimeoutExpired, ProgramExited (with `exit_code`) or NoSuchTerminal, each with
        the last `screen` seen.

        Given a list of patterns, waits for the first of them to appear and returns its index
        in the list and its match: the one that matches earliest in the output, the first in
        the list when several match there. `kelto.TIMEOUT` and `kelto.EOF` in the list are
        returned (with None for the match) when the time runs out or the program ends, instead
        of raising.

        Example:

            with kelto.spawn("sh -c 'sleep 0.1; echo warning: disk; echo done'") as job:
                index, found = job.expect([r"^error: (.*)$", r"^warning: (.*)$", kelto.EOF])
                assert (index, found.group(1)) == (1, "disk")
        """
        return self._drive(self._expect_any_steps(pattern, timeout))

    def _expect_any_steps(self, pattern: Union[PatternLike, ExpectList],
                          timeout: float) -> "Steps[Any]":
        if isinstance(pattern, (str, re.Pattern)):
            return (yield from self._expect_steps(_compile(pattern), timeout))
        entries = list(pattern)
        indices = [i for i, entry in enumerate(entries) if not isinstance(entry, _Outcome)]
        if not indices:
            raise TypeError("expect needs at least one pattern in its list")
        patterns = [_compile(entries[i]) for i in indices]  # type: ignore[arg-type]
        alternatives = Alternatives(patterns)
        try:
            found = yield from self._expect_steps(alternatives, timeout)
        except TimeoutExpired:
            if TIMEOUT in entries:
                return entries.index(TIMEOUT), None
            raise
        except ProgramExited:
            if EOF in entries:
                return entries.index(EOF), None
            raise
        return indices[alternatives.index], found

    def run(self, command_line: str, timeout: float = 30.0) -> Completed:
        """Runs one command line in this terminal's shell (sh, bash and alike) and returns its
        output and exit code.

        The output is what the command printed, as the screen showed it: one line per line it
        wrote (a line that the terminal wrapped at its width is joined again), trailing blanks
        trimmed, without the echoed command line and without a final line
        feed. The command runs in the shell itself, so `cd` and variables persist. The shell's
        prompt marks say where the output starts and ends and what the exit code was; `run`
        returns once the next prompt is shown, which counts as new output for `expect`. Where
        the shell writes no marks (one reached through ssh), the typed line writes them
        itself, and `run` returns at the end of the command.
        """
        return self._drive(self._run_steps(command_line, timeout))

    def _drive(self, steps: "Steps[T]") -> "T":
        """Runs `steps` on this thread: quick steps directly, longer waits interruptibly."""
        outcome: Outcome = (None, None)
        while True:
            finished, step = advance(steps, outcome)
            if finished:
                return step  # type: ignore[no-any-return]
            try:
                if isinstance(step, Wait):
                    outcome = (self._timed(step), None)
                else:
                    outcome = (step.call(), None)
            except KeltoError as failure:
                outcome = (None, failure)

    def _timed(self, step: Wait) -> Dict[str, Any]:
        """Runs one wait with its time limit; interruptible unless quick. Text to type goes in
        the same command, typed once the wait has started."""
        wait = step.command(int(step.limit * 1000))
        if step.quick:
            return self._wait_now(wait, step.write)
        return interruptible(lambda: self._wait_now(wait, step.write))

    def _wait_now(self, wait: Dict[str, Any], write: Optional[str]) -> Dict[str, Any]:
        if write is not None:
            payload = wait["payload"]
            wait = {"type": "ScreenControl",
                    "payload": {"id": payload["id"], "action": _typing(payload["action"], write)}}
        # A batch, not execute: a failed wait's reply carries where the output stood.
        result: Dict[str, Any] = self._connection.call("batch", [wait])["sub_results"][0]
        if result["status"] != "success":
            raise failure_of(result)
        return result

    def _wait_for_steps(self, pattern: str, timeout: float) -> "Steps[str]":
        def wait(ms: int) -> Dict[str, Any]:
            return command("WaitUntil", id=self.id, pattern=pattern, timeout_ms=ms)
        return self._wait_steps(wait, timeout,
                                f"{pattern!r} did not appear on the screen of {self._name()}",
                                f"before {pattern!r} appeared on the screen")

    def _wait_stable_steps(self, ms: int, timeout: float) -> "Steps[str]":
        def wait(limit_ms: int) -> Dict[str, Any]:
            return command("WaitUntilStable", id=self.id, stable_ms=ms, timeout_ms=limit_ms)
        return self._wait_steps(
            wait, timeout, f"the screen of {self._name()} did not stay unchanged for {ms} ms",
            None, stable_ms=ms)

    def _wait_exit_steps(self, timeout: float) -> "Steps[int]":
        def wait(ms: int) -> Dict[str, Any]:
            return command("WaitUntil", id=self.id, pattern=_NEVER, timeout_ms=ms)
        try:
            yield from self._wait_steps(wait, timeout,
                                        f"the program of {self._name()} did not exit", None)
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
                    f"the program of {self._name()} exited with code {exited.exit_code} "
                    f"{exited_before}", screen=exited.screen, exit_code=exited.exit_code,
                    terminal_id=self.id, reply=exited.reply) from None
            quick = False

    def _prompt_steps(self, timeout: float) -> "Steps[None]":
        started = time.monotonic()
        deadline = started + timeout
        start = _at(self._mark)
        while True:
            limit, quick, last = self._limits(started, deadline)

            def wait(ms: int) -> Dict[str, Any]:
                return command("ScreenControl", id=self.id, action=f"marks:{start};{ms};B")

            try:
                reply = yield Wait(wait, self.id, limit, quick)
                break
            except TimeoutExpired:
                if last:
                    raise TimeoutExpired(
                        f"timed out after {timeout:g} s: no prompt of a shell with prompt marks "
                        f"appeared on {self._name()}", screen=(yield Call(self._screen)),
                        terminal_id=self.id) from None
            except ProgramExited as exited:
                raise ProgramExited(
                    f"the program of {self._name()} exited with code {exited.exit_code} before "
                    "its prompt appeared", screen=(yield Call(self._screen)),
                    exit_code=exited.exit_code, terminal_id=self.id) from None
        summary = json.loads(reply["summary"])
        prompt = [mark for mark in summary["marks"] if mark[0] == "B"][-1]
        self._mark = (prompt[1], prompt[2])
        self._at_prompt = summary["prompt"]

    def _limits(self, started: float, deadline: float) -> Tuple[float, bool, bool]:
        """This step's time limit, whether it is quick, and whether it is the last."""
        now = time.monotonic()
        remaining = max(0.0, deadline - now)
        quick_left = QUICK_S - (now - started)
        # The orchestrator counts whole milliseconds: less than one left is no quick step.
        quick = quick_left >= 0.001
        limit = min(remaining, quick_left) if quick else remaining
        return limit, quick, limit >= remaining

    def _expect_steps(self, regex: "Union[Pattern[str], Alternatives]", timeout: float,
                      write: Optional[str] = None) -> "Steps[re.Match[str]]":
        started = time.monotonic()
        deadline = started + timeout
        # With text to type, the new output starts where the cursor is when the wait begins,
        # if that is after the mark; the reply says where that was.
        start = _at(self._mark) + ("+" if write is not None else "")
        wanted, flags = (regex.wait if isinstance(regex, Alternatives) else wait_pattern(regex))
        seen_end: Optional[str] = None  # where the text last looked at ends
        while True:
            limit, quick, last = self._limits(started, deadline)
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
            summary = _summary(reply)
            if looking or seen_end is None:
                start = _at(summary["from"])
            if not looking:  # the wait looked at the newest text only: look from the mark
                reply = yield Call(lambda: self._connection.execute(
                    "ScreenControl", id=self.id, action="output:" + start))
                summary = _summary(reply)
            found = self._search(regex, reply["content"], summary)
            if found:
                return found
            if isinstance(ended, ProgramExited):
                raise ProgramExited(
                    f"the program of {self._name()} exited with code {ended.exit_code} "
                    f"before {_described(regex)} appeared", screen=(yield Call(self._screen)),
                    exit_code=ended.exit_code, terminal_id=self.id)
            if isinstance(ended, TimeoutExpired) and last:
                raise TimeoutExpired(
                    f"timed out after {timeout:g} s: {_described(regex, missing=True)} in the new "
                    f"output of {self._name()}", screen=(yield Call(self._screen)),
                    terminal_id=self.id)
            if ended is None and looking:
                wanted = None  # RE2 saw a match that Python does not: wait for new text
            seen_end = _at(_end_of(reply["content"], summary["line"]))

    def _screen(self) -> Optional[str]:
        """The screen for a failure to carry; None once the terminal is gone."""
        try:
            return self.read()
        except KeltoError:
            return None

    def _search(self, regex: "Union[Pattern[str], Alternatives]", content: str,
                summary: Dict[str, Any]) -> Optional["re.Match[str]"]:
        """Searches `content` from where the new output starts; a match moves the mark to its
        end."""
        self._at_prompt = summary["prompt"]
        found = regex.search(content, summary["start"])
        if found:
            self._mark = _position(content, summary["line"], found.end())
        return found

    def _run_steps(self, command_line: str, timeout: float) -> "Steps[Completed]":
        started = time.monotonic()
        deadline = started + timeout
        if not self._at_prompt:  # not known, or the prompt had not come when last seen
            self._seen((yield Call(lambda: self._connection.execute(
                "ScreenControl", id=self.id, action="output:" + _at(self._mark) + "+"))))
        # Several lines are one command in braces, so that the shell runs them as one.
        line = command_line if "\n" not in command_line else "{ " + command_line + "\n}"
        if self._at_prompt:
            typed, kinds = line, "DB"  # the end of the command, then the next prompt
        else:
            typed, kinds = _MARKED_RUN.format(command=line), "CD"
        write: Optional[str] = typed + "\r"
        start = _at(self._mark) + "+"
        while True:
            limit, quick, last = self._limits(started, deadline)

            def wait(ms: int, start: str = start) -> Dict[str, Any]:
                return command("ScreenControl", id=self.id, action=f"marks:{start};{ms};{kinds}")

            try:
                reply = yield Wait(wait, self.id, limit, quick, write=write)
                break
            except TimeoutExpired as expired:
                if expired.reply is None:
                    raise
                if last:
                    screen = yield Call(self._screen)
                    raise TimeoutExpired(
                        f"timed out after {timeout:g} s: {command_line!r} did not end on "
                        f"{self._name()}", screen=_shown_as_typed(screen, typed, line),
                        terminal_id=self.id) from None
                start = _at(_summary(expired.reply)["from"])
            write = None
        return self._completed(reply["content"], _summary(reply))

    def _completed(self, content: str, summary: Dict[str, Any]) -> Completed:
        """The output and exit code of the command whose marks the reply lists."""
        marks = summary["marks"]
        # The command's end is the first that follows a start of output: an end before that
        # belongs to a command before it whose prompt had not come yet.
        started = next((i for i, mark in enumerate(marks) if mark[0] in "Cc"), 0)
        end = next(i for i in range(started, len(marks)) if marks[i][0] == "D")
        # The output starts at its own mark (C), or where the shell cannot write one, after the
        # line feed that ends the echoed command line (c).
        begin = next((i for i in range(end - 1, -1, -1) if marks[i][0] in "Cc"), None)
        first_line = summary["line"]
        end_at = (marks[end][1], marks[end][2])
        begin_at = (marks[begin][1], marks[begin][2]) if begin is not None else end_at
        lost = max(0, first_line - begin_at[0])
        output = content[_offset(content, first_line, begin_at):
                         _offset(content, first_line, end_at)]
        if output.endswith("\n"):
            output = output[:-1]
        output = _unwrapped(output, max(first_line, begin_at[0]), summary["wrapped"])
        # The next prompt is new output for `expect`; a `write` counts from after it.
        self._mark = end_at
        self._at_prompt = summary["prompt"]
        code = marks[end][3]
        return Completed(output=output, exit_code=code if code is not None else -1,
                         truncated=lost > 0, lost_lines=lost)

    def _seen(self, reply: Dict[str, Any]) -> None:
        """Takes in where an output action found the output: the new output starts there."""
        summary = _summary(reply)
        self._mark = (summary["from"][0], summary["from"][1])
        self._at_prompt = summary["prompt"]

    # Closing -------------------------------------------------------------------------------

    def log_to(self, log: TranscriptSink) -> None:
        """Writes everything the program prints from now on to `log`, a path or a file opened
        for text, as lines of text: each once and in order, however the screen scrolls. A
        line is written once the cursor has left it (the rest when the program ends or the
        terminal is closed); a path that ends in ".cast" gets an asciicast v2 recording, with
        the time each line came. Lines that leave the scrollback before they were read are
        missed; text rewritten above the cursor is written as it first stood.

        Example:

            import io
            log = io.StringIO()
            with kelto.spawn("sh -c 'echo one; echo two'", log=log) as job:
                job.wait_exit()
            assert log.getvalue() == "one\\ntwo\\n"
        """
        if self._transcript is not None:
            self._transcript.stop()
        self._transcript = Transcript(self._connection, self.id, log)

    def close(self) -> Optional[int]:
        """Closes the terminal (its programs get SIGHUP, then SIGKILL); returns the program's
        exit code, None when it did not end. Closing a terminal that is closed already, by
        anyone, or that went with its orchestrator, does nothing."""
        self.client._forget(self.id)
        if self._transcript is not None:
            self._transcript.stop()
        try:
            reply = self._connection.execute("ScreenClose", id=self.id, target="single")
        except NoSuchTerminal:
            return None
        return reply.get("exit_code")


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


def _compile(pattern: PatternLike) -> "Pattern[str]":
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


def _summary(reply: Dict[str, Any]) -> Dict[str, Any]:
    """The `summary` of an output action's reply, decoded."""
    decoded: Dict[str, Any] = _scan_json(reply["summary"], 0)[0]
    return decoded


def _typing(action: str, text: str) -> str:
    """An output action (expect: or marks:) that also types `text` once its wait has started:
    the text after a marks: action's kinds, or after an expect: action's flags with a `w` and
    its length in bytes among them (docs/orchestrator.md, "Output as positions")."""
    if action.startswith("marks:"):
        return f"{action};{text}"
    flags_end = action.index(";", action.index(";", action.index(";") + 1) + 1)
    return (f"{action[:flags_end]}w{len(text.encode('utf-8', 'surrogatepass'))};{text}"
            f"{action[flags_end:]}")


def _at(position: Any) -> str:
    """A position as the orchestrator's actions write it: LINE.COL."""
    return f"{position[0]}.{position[1]}"


def _position(content: str, first_line: int, offset: int) -> Position:
    """The position of `offset` in `content`, text whose first line is line `first_line`."""
    line_start = content.rfind("\n", 0, offset) + 1
    return (first_line + content.count("\n", 0, offset), offset - line_start)


def _offset(content: str, first_line: int, at: Position) -> int:
    """Where position `at` is in `content` (its line's end when past it; 0 when it lies before
    the text, len(content) when after it)."""
    if at[0] < first_line:
        return 0
    lines = at[0] - first_line  # line feeds before the line of `at`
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
    return min(start + at[1], len(content) if end < 0 else end)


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
