"""A terminal session as an object: input, screens, waits, and output as a stream."""

from __future__ import annotations

import re
import secrets
import shlex
import time
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Pattern, TypeVar, Union

from ._connection import command
from ._errors import (InvalidPattern, KeltoError, ProgramExited, TimeoutExpired,
                      error_from_message)
from ._records import Completed, TerminalInfo, TerminalState
from ._steps import Call, Outcome, Steps, Wait, advance
from ._stream import (Mark, after_point_pattern, follow, screen_differs_pattern,
                      screen_pattern)
from ._waiting import QUICK_S, interruptible

if TYPE_CHECKING:
    from ._client import Client

__all__ = ["Terminal", "PatternLike"]

T = TypeVar("T")

PatternLike = Union[str, "Pattern[str]"]

# A pattern no text matches: waiting for it waits for the program's end (or the time limit).
_NEVER = r"[^\s\S]"

# The end marker of a run found on the screen (searched from where its token is).
_END_ON_SCREEN = re.compile(r"(?m)^K[0-9a-f]+=(?P<code>\d+)$")

# The longest an expect waits for its pattern on the screen before it looks at the output itself.
_SLICE_S = 1.0


class Terminal:
    """One terminal session of the orchestrator, running one program.

    Made by `kelto.spawn()` or `Client.spawn()`; usable as a context manager that closes it.
    `expect` and `run` see the program's output as a stream: each only looks at what appeared
    after the previous `write`, `send_keys`, `expect` or `run` on this object.
    """

    def __init__(self, client: "Client", id: int, *, owned: bool = False) -> None:
        self.client = client
        self.id = id
        self.owned = owned
        self._connection = client._connection
        self._mark = Mark.beginning()

    def __repr__(self) -> str:
        return f"<kelto.Terminal id={self.id}>"

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    # Input ---------------------------------------------------------------------------------

    def write(self, text: str) -> None:
        """Types `text` exactly as given: "\\r" is Enter, "\\x03" Ctrl+C (see `send_keys` for
        keys by name). Output from here on counts as new for `expect`."""
        self._input(command("ScreenWrite", id=self.id, text=text))

    def send_keys(self, *keys: str) -> None:
        """Types keys by name, in order, as the program's terminal modes want them:
        `send_keys("Up", "C-c", "Tab", "Escape", ":", "w", "q", "Enter")`. A single character
        is that character; names and modifiers are listed in docs/orchestrator.md."""
        if not keys:
            return
        names = ["Space" if key == " " else key for key in keys]
        self._input(command("ScreenControl", id=self.id, action="key:" + " ".join(names)))

    def interrupt(self) -> None:
        """Types the terminal's interrupt character (Ctrl+C unless the program changed it)."""
        self._input(command("ScreenControl", id=self.id, action="interrupt"))

    def _input(self, step: Dict[str, Any]) -> None:
        screen, _ = self._connection.steps([command("ScreenRead", id=self.id, history=False),
                                            step])
        self._mark = Mark.screen_end(screen["content"])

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

    def wait_stable(self, ms: int = 200, timeout: float = 10.0) -> str:
        """Waits until the screen has not changed for `ms` milliseconds; returns it."""
        return self._drive(self._wait_stable_steps(ms, timeout))

    def wait_exit(self, timeout: float = 10.0) -> int:
        """Waits until the program has ended and returns its exit code."""
        return self._drive(self._wait_exit_steps(timeout))

    def expect(self, pattern: PatternLike, timeout: float = 10.0) -> "re.Match[str]":
        """Waits for `pattern` in the output that appeared after the previous `write`,
        `send_keys`, `expect` or `run` of this terminal, and returns the match.

        `pattern` is a Python regular expression, compiled with re.MULTILINE so that `^` and `$`
        match at each line (a compiled pattern is used as it is). The text is the terminal's
        history (scrollback and screen) after that point, with rows' trailing blanks trimmed;
        the match's `string` is that text, so `m.string[:m.start()]` is what came before it.
        Old text, such as the prompt that was on the screen before the last `write`, never
        matches. The next `expect` starts after the end of this match.

        Raises TimeoutExpired, ProgramExited (with `exit_code`) or NoSuchTerminal, each with
        the last `screen` seen.
        """
        return self._drive(self._expect_steps(_compile(pattern), timeout, trigger=None))

    def run(self, command_line: str, timeout: float = 30.0) -> Completed:
        """Runs one command line in this terminal's shell (sh, bash, zsh and alike) and returns
        its output and exit code.

        The output is what the command printed, as the screen showed it: one line per row,
        trailing blanks trimmed, without the echoed command line and without a final line
        feed. The command runs in the shell itself, so `cd` and variables persist.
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
                    outcome = (self._timed(step.command, step.limit, step.quick)["content"], None)
                else:
                    outcome = (step.call(), None)
            except KeltoError as failure:
                outcome = (None, failure)

    def _timed(self, step: Dict[str, Any], limit: float, quick: bool) -> Dict[str, Any]:
        """Runs one wait command with a time limit of `limit` seconds; interruptible unless
        `quick`."""
        step = {"type": step["type"], "payload": dict(step["payload"],
                                                      timeout_ms=int(limit * 1000))}

        def call() -> Dict[str, Any]:
            return self._connection.steps([step])[0]

        return call() if quick else interruptible(call)

    def _wait_for_steps(self, pattern: str, timeout: float) -> "Steps[str]":
        return self._wait_steps(command("WaitUntil", id=self.id, pattern=pattern), timeout)

    def _wait_stable_steps(self, ms: int, timeout: float) -> "Steps[str]":
        return self._wait_steps(command("WaitUntilStable", id=self.id, stable_ms=ms), timeout)

    def _wait_exit_steps(self, timeout: float) -> "Steps[int]":
        try:
            yield from self._wait_steps(command("WaitUntil", id=self.id, pattern=_NEVER), timeout)
        except ProgramExited as exited:
            assert exited.exit_code is not None
            return exited.exit_code
        raise AssertionError("a pattern that matches nothing matched")

    def _wait_steps(self, step: Dict[str, Any], timeout: float) -> "Steps[str]":
        """One wait command with `timeout`, cut into a quick first try and an interruptible
        rest; gives its content."""
        deadline = time.monotonic() + timeout
        quick = True
        while True:
            remaining = max(0.0, deadline - time.monotonic())
            limit = min(remaining, QUICK_S) if quick else remaining
            try:
                content: str = yield Wait(step, limit, quick)
                return content
            except TimeoutExpired as expired:
                if limit >= remaining:
                    raise TimeoutExpired(
                        f"timed out after {timeout:g} s waiting on terminal {self.id}",
                        screen=expired.screen, terminal_id=self.id) from None
            quick = False

    def _expect_steps(self, regex: "Pattern[str]", timeout: float,
                      trigger: Optional[str]) -> "Steps[re.Match[str]]":
        started = time.monotonic()
        deadline = started + timeout
        seen = self._mark.screen
        point = self._mark.offset if self._mark.history is None else None  # the mark on `seen`
        # Each wait returns once the pattern appears where it can only be new: anywhere on the
        # screen when it is not there yet, after the mark when it is (an old prompt); where the
        # orchestrator cannot tell, once the screen differs from the one seen last, which takes
        # a far larger pattern to say.
        on_screen = screen_pattern(regex)
        in_vain = False
        while True:
            now = time.monotonic()
            quick = now - started < QUICK_S
            limit = max(0.0, min(deadline - now, QUICK_S - (now - started)) if quick
                        else deadline - now)
            wake = trigger
            if wake is None and on_screen is not None and not in_vain:
                if not regex.search(seen):
                    wake = on_screen
                elif point is not None:
                    wake = after_point_pattern(seen, point, on_screen)
                if wake is not None:
                    limit = min(limit, _SLICE_S)  # where the engines disagree: a look now and then
            if wake is None:
                wake = screen_differs_pattern(seen)
            last = limit >= deadline - now  # a time-out of this wait is the caller's
            ended: Optional[KeltoError] = None
            try:
                screen: str = yield Wait(command("WaitUntil", id=self.id, pattern=wake), limit,
                                         quick)
            except InvalidPattern:
                if on_screen is None or on_screen not in wake:
                    raise
                on_screen = None  # RE2 does not take it after all
                continue
            except (TimeoutExpired, ProgramExited) as failure:
                ended = failure
                screen = failure.screen if failure.screen is not None else seen
            point = follow(seen, point, screen)
            if point is not None:
                found = self._search_screen(regex, screen, point)
            else:
                history: str = yield Call(self._read_history)
                found = self._search_history(regex, history, screen)
            if found:
                return found
            if isinstance(ended, ProgramExited):
                raise ProgramExited(
                    f"the program of terminal {self.id} exited with code {ended.exit_code} "
                    f"before {regex.pattern!r} appeared", screen=screen,
                    exit_code=ended.exit_code, terminal_id=self.id)
            if isinstance(ended, TimeoutExpired) and last:
                raise TimeoutExpired(
                    f"timed out after {timeout:g} s: {regex.pattern!r} did not appear in the "
                    f"new output of terminal {self.id}", screen=screen, terminal_id=self.id)
            if trigger and ended is None:
                trigger = None  # it fired without a match here: wait for any change instead
            # The pattern woke it on an unchanged screen: RE2 alone sees it there, and would wake
            # the next wait at once; wait for a change.
            in_vain = ended is None and screen == seen and trigger is None
            seen = screen

    def _read_history(self) -> str:
        text: str = self._connection.call("read", self.id, True, retry=True)
        return text

    def _search_screen(self, regex: "Pattern[str]", screen: str,
                       start: int) -> Optional["re.Match[str]"]:
        """Searches `screen` after the mark at `start`; a match moves the mark to its end."""
        found = regex.search(screen[start:])
        if found:
            self._mark = Mark(screen, start + found.end())
        return found

    def _search_history(self, regex: "Pattern[str]", history: str,
                        screen: str) -> Optional["re.Match[str]"]:
        """Searches the history after the mark, which has left `screen`; a match moves the mark
        to its end."""
        start = self._mark.start_in(history, screen)
        found = regex.search(history[start:])
        if found:
            self._mark = Mark.at(history, start + found.end(), screen)
        return found

    def _run_steps(self, command_line: str, timeout: float) -> "Steps[Completed]":
        started = time.monotonic()
        token = secrets.token_hex(5)
        # The markers are "K<token>" before the output and "K<token>=<exit code>" after it;
        # printf joins their halves, so the echo of the typed line never holds one. The line is
        # kept short: every character typed costs the shell and the terminal work.
        line = (f" printf '%s%s\\n' K {token};eval {shlex.quote(command_line)};"
                f"printf '\\n%s%s=%s\\n' K {token} $?\r")
        end = rf"(?m)^K{token}=(?P<code>\d+)$"
        head = f"K{token}\n"
        # The marker is this run's own, so a wait on the screen for it cannot match old text:
        # the line is typed and, for a quick command, its end seen in one round trip. Nor can
        # the output before the mark: the mark stays where it was until the end is found.
        results = yield Call(lambda: self._connection.call("batch", [
            command("ScreenWrite", id=self.id, text=line),
            command("WaitUntil", id=self.id, pattern=end,
                    timeout_ms=int(min(timeout, QUICK_S) * 1000))],
            stop_on_error=True)["sub_results"])
        if results[0]["status"] != "success":
            raise error_from_message(results[0].get("error", ""), results[0].get("content"))
        waited = results[1]
        if waited["status"] == "success":
            screen = waited["content"]
            found = _END_ON_SCREEN.search(screen, screen.find(f"K{token}=") - 1)
            assert found is not None
            self._mark = Mark(screen, found.end())
            begin = screen.find(head)
            if 0 <= begin < found.start():
                output = screen[begin + len(head):found.start()]
            else:  # it scrolled off the screen
                output = yield Call(lambda: self._run_output(token))
        else:
            found = yield from self._expect_steps(
                re.compile(end), timeout - (time.monotonic() - started), trigger=end)
            # Continuation prompts of a multi-line command may precede the start marker.
            begin = found.string.find(head)
            output = found.string[begin + len(head) if begin >= 0 else 0:found.start()]
        for _ in range(2):  # the line break before the end marker, then the one printf added
            if output.endswith("\n"):
                output = output[:-1]
        return Completed(output=output, exit_code=int(found.group("code")))

    def _run_output(self, token: str) -> str:
        """The output of run `token` from the history, found by the orchestrator."""
        pattern = f"(?s)K{token}\n(?P<output>.*)K{token}="
        found = self.extract(pattern)
        if found:
            return found[-1]["output"]
        history = self.history()  # the start marker is gone from the scrollback too
        return history[:history.rfind(f"K{token}=")]

    # Closing -------------------------------------------------------------------------------

    def close(self) -> Optional[int]:
        """Closes the terminal (its programs get SIGHUP, then SIGKILL); returns the program's
        exit code, None when it did not end. Closing a closed terminal does nothing."""
        self.client._forget(self.id)
        try:
            reply = self._connection.execute("ScreenClose", id=self.id, target="single")
        except KeltoError as error:
            if error.terminal_id == self.id and "no terminal" in str(error):
                return None
            raise
        return reply.get("exit_code")


def _compile(pattern: PatternLike) -> "Pattern[str]":
    if isinstance(pattern, re.Pattern):
        return pattern
    try:
        return re.compile(pattern, re.MULTILINE)
    except re.error as error:
        raise InvalidPattern(f"invalid pattern: {error}") from None
