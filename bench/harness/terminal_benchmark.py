"""Benchmark 4: real terminal work. A shell prints N MiB of base64 and then a sentinel; the time
runs from typing the command to seeing the sentinel. The same command runs in a module session
on the real orchestrator, under pexpect, and straight to /dev/null."""

from __future__ import annotations

import itertools
import os
import subprocess
import time
from dataclasses import dataclass, field

from . import stats
from .stats import Spread

MODULE, MODULE_NO_SHORTCUT, PEXPECT, PEXPECT_DEFAULTS, DEVNULL, BARE_PTY = (
    "module", "module, no shortcut", "pexpect", "pexpect (defaults)", "/dev/null", "bare pty")
# An orchestrator started with this runs all output through the emulator: what the plain-output
# shortcut gains shows beside the module.
SHORTCUT_OFF_ENV = {"KELTO_PLAIN_OUTPUT_SHORTCUT": "0"}
SIZES_MIB = (1, 10, 50)
COLS, ROWS = 80, 24
WAIT_MS = 600_000
_tags = itertools.count(1)


def _command(mib: int, tag: int) -> str:
    # The quotes keep the echoed command line itself from matching the sentinel, and base64's
    # alphabet has no "_", so the output cannot contain it by chance.
    return f"head -c {mib << 20} /dev/urandom | base64; echo BENCH_''DONE_{tag}"


def _sentinel(tag: int) -> str:
    return f"BENCH_DONE_{tag}"


def _shell_env() -> dict:
    return {"PS1": "$ ", "TERM": "xterm-256color", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/")}


class ModuleTerminal:
    def __init__(self, client) -> None:
        self._client = client
        self._term = client.spawn("bench", command="bash --norc --noprofile", cols=COLS,
                                  rows=ROWS, env=_shell_env())
        tag = next(_tags)
        self._run(f"echo BENCH_''DONE_{tag}", tag)  # the shell is up and reads input

    def _run(self, command: str, tag: int) -> float:
        start = time.perf_counter()
        self._client.write(self._term, command + "\r")
        self._client.wait_until(self._term, _sentinel(tag), WAIT_MS)
        return time.perf_counter() - start

    def run(self, mib: int) -> float:
        tag = next(_tags)
        return self._run(_command(mib, tag), tag)

    def close(self) -> None:
        self._client.close(self._term)


class PexpectTerminal:
    """pexpect as a careful user sets it up for big outputs: large reads and a bounded search
    window. With its defaults every read searches the whole output again."""

    def __init__(self, tuned: bool = True) -> None:
        import pexpect

        options = dict(maxread=65536, searchwindowsize=4096) if tuned else {}
        self._child = pexpect.spawn("bash", ["--norc", "--noprofile"], env=_shell_env(),
                                    dimensions=(ROWS, COLS), **options)
        tag = next(_tags)
        self._child.send(f"echo BENCH_''DONE_{tag}\r")
        self._child.expect(_sentinel(tag), timeout=30)

    def run(self, mib: int, cap_s: float = WAIT_MS / 1000) -> float | None:
        """Seconds to the sentinel; None when it did not come within `cap_s` (the shell is then
        still busy, so nothing more may run on this runner)."""
        import pexpect

        tag = next(_tags)
        start = time.perf_counter()
        self._child.send(_command(mib, tag) + "\r")
        try:
            self._child.expect(_sentinel(tag), timeout=cap_s)
        except pexpect.TIMEOUT:
            return None
        return time.perf_counter() - start

    def close(self) -> None:
        self._child.close(force=True)


class DevNullRun:
    def run(self, mib: int) -> float:
        start = time.perf_counter()
        subprocess.run(["bash", "--norc", "--noprofile", "-c", _command(mib, 0)],
                       stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start

    def close(self) -> None:
        pass


class BarePtyRun:
    """The same command with a pseudo-terminal as its output, read in 64 KiB chunks and thrown
    away: what the kernel's terminal layer costs before anyone looks at the bytes. Every
    terminal-based contender pays at least this."""

    def run(self, mib: int) -> float:
        import pty

        start = time.perf_counter()
        master, slave = pty.openpty()
        proc = subprocess.Popen(["bash", "--norc", "--noprofile", "-c", _command(mib, 0)],
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        try:
            while os.read(master, 65536):
                pass
        except OSError:  # EIO: the program and its pipeline have ended
            pass
        finally:
            os.close(master)
            proc.wait()
        return time.perf_counter() - start

    def close(self) -> None:
        pass


@dataclass
class TerminalPlan:
    rounds: dict = field(default_factory=lambda: {1: 5, 10: 5, 50: 3})
    defaults_mib: tuple = (1,)  # pexpect with its defaults is quadratic: in every round here
    # ...and once more at the largest size, stopped after this many seconds (0: not run).
    defaults_cap_s: float = 60.0


@dataclass
class CappedRun:
    """pexpect with its defaults on the largest output, once, beside a module run."""
    mib: int
    cap_s: float
    seconds: float | None  # None: stopped at the cap
    module_seconds: float

    def ratio_at_least(self) -> float:
        return (self.seconds or self.cap_s) / self.module_seconds


@dataclass
class TerminalResult:
    seconds: dict  # (contender, MiB) -> [s per round]
    capped: CappedRun | None = None

    def spread(self, name: str, mib: int) -> Spread:
        return Spread.of(self.seconds[name, mib])

    def ratio(self, a: str, b: str, mib: int) -> Spread:
        return stats.ratio_spread(self.seconds[a, mib], self.seconds[b, mib])


def measure_terminal(client, plan: TerminalPlan, no_shortcut_client=None) -> TerminalResult:
    """`no_shortcut_client`: a client of an orchestrator with SHORTCUT_OFF_ENV, for that
    contender (left out without one)."""
    runners = {MODULE: ModuleTerminal(client), PEXPECT: PexpectTerminal(), DEVNULL: DevNullRun(),
               BARE_PTY: BarePtyRun()}
    if no_shortcut_client is not None:
        runners[MODULE_NO_SHORTCUT] = ModuleTerminal(no_shortcut_client)
    if plan.defaults_mib:
        runners[PEXPECT_DEFAULTS] = PexpectTerminal(tuned=False)
    seconds = {}
    try:
        for mib in SIZES_MIB:
            names = [n for n in runners if n != PEXPECT_DEFAULTS or mib in plan.defaults_mib]
            for _, name in stats.turns(names, plan.rounds[mib]):
                seconds.setdefault((name, mib), []).append(runners[name].run(mib))
        capped = None
        if plan.defaults_cap_s and PEXPECT_DEFAULTS in runners:
            mib = SIZES_MIB[-1]
            module_seconds = runners[MODULE].run(mib)
            took = runners[PEXPECT_DEFAULTS].run(mib, plan.defaults_cap_s)
            capped = CappedRun(mib, plan.defaults_cap_s, took, module_seconds)
    finally:
        for runner in runners.values():
            runner.close()
    return TerminalResult(seconds, capped)
