"""A terminal session as an object: input, screens, waits, and output as a stream."""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, TypeVar, Union, overload

from . import _client_core
from ._connection import command
from ._core import EOF, TIMEOUT, ExpectList, PatternLike, TerminalCore, compile_pattern
from ._errors import KeltoError, NoSuchTerminal, error_from_message
from ._records import Completed, TerminalInfo, TerminalState
from ._steps import Steps, drive
from ._transcript import Transcript, TranscriptSink

if TYPE_CHECKING:
    from ._client import Client

__all__ = ["Terminal", "PatternLike", "ExpectList", "TIMEOUT", "EOF", "core_of"]

T = TypeVar("T")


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
        # Calls about this terminal fail as NoSuchTerminal once its orchestrator has stopped.
        self._connection = _client_core.core_of(client).connection.bound(id, instance)
        self._core = TerminalCore(self._connection, title)
        self._transcript: Optional[Transcript] = None

    @property
    def title(self) -> Optional[str]:
        """The title given at spawn (the command line by default), as `kelto.list()` shows it."""
        return self._core.title

    @title.setter
    def title(self, title: Optional[str]) -> None:
        self._core.title = title

    @property
    def _at_prompt(self) -> Optional[bool]:
        # Whether the shell waits at its prompt and writes prompt marks, as last seen.
        return self._core.at_prompt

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
            return self._drive(self._core.expect_steps(compile_pattern(expect), timeout,
                                                       write=text))
        self._core.write(text)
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
        self._core.input(command("ScreenControl", id=self.id, action="key:" + " ".join(names)))

    def interrupt(self) -> None:
        """Types the terminal's interrupt character (Ctrl+C unless the program changed it)."""
        self._core.input(command("ScreenControl", id=self.id, action="interrupt"))

    def eof(self) -> None:
        """Types the end-of-input character (Ctrl+D unless the program changed it): a program
        reading its input line by line sees the end of it.

        Example:

            with kelto.spawn("cat") as cat:
                cat.eof()
                assert cat.wait_exit() == 0
        """
        self._core.input(command("ScreenControl", id=self.id, action="eof"))

    def terminate(self) -> None:
        """Sends SIGTERM to the program (and to the terminal's foreground programs); see
        `wait_exit` for its end.

        Example:

            with kelto.spawn("sleep 30") as sleeper:
                sleeper.terminate()
                assert sleeper.wait_exit() == 128 + 15
        """
        self._core.signal("terminate")

    def kill(self) -> None:
        """Sends SIGKILL to the program (and to the terminal's foreground programs).

        Example:

            with kelto.spawn("sh -c 'trap \"\" TERM; sleep 30'") as stubborn:
                stubborn.kill()
                assert stubborn.wait_exit() == 128 + 9
        """
        self._core.signal("kill")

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
        return self._drive(self._core.wait_for_steps(pattern, timeout))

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
        self._drive(self._core.prompt_steps(timeout))

    def wait_stable(self, ms: int = 200, timeout: float = 10.0) -> str:
        """Waits until the screen has not changed for `ms` milliseconds; returns it."""
        return self._drive(self._core.wait_stable_steps(ms, timeout))

    def wait_exit(self, timeout: float = 10.0) -> int:
        """Waits until the program has ended and returns its exit code."""
        return self._drive(self._core.wait_exit_steps(timeout))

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
        return self._drive(self._core.expect_any_steps(pattern, timeout))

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
        return self._drive(self._core.run_steps(command_line, timeout))

    def _drive(self, steps: "Steps[T]") -> T:
        return drive(self._connection, steps)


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
        _client_core.core_of(self.client).forget(self.id)
        if self._transcript is not None:
            self._transcript.stop()
        try:
            reply = self._connection.execute("ScreenClose", id=self.id, target="single")
        except NoSuchTerminal:
            return None
        return reply.get("exit_code")


def core_of(terminal: Terminal) -> TerminalCore:
    """The core that `terminal` runs on, for the other face (kelto.aio) to run its waits."""
    return terminal._core
