"""Benchmark 6: fifty terminals printing at once. Fifty shells, each in its own 80×24 terminal,
are given the same command at once: N KiB of base64 of random bytes, then a sentinel of their
own. The time runs from typing the first command to seeing the last sentinel. The same work runs
in module sessions on the real orchestrator, in the windows of one tmux server, and on bare
pseudo-terminals whose bytes the harness reads and throws away."""

from __future__ import annotations

import fcntl
import itertools
import os
import pty
import selectors
import shutil
import struct
import subprocess
import tempfile
import termios
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from . import stats
from .process_cpu import cpu_seconds
from .stats import Spread
from .terminal_benchmark import COLS, ROWS, WAIT_MS, _shell_env

MODULE, TMUX, BARE_PTYS = "module", "tmux", "bare ptys"
TERMINALS = 50
SHELL = ["bash", "--norc", "--noprofile"]
READ_SIZE = 65536
_rounds = itertools.count(1)


def _typed_sentinel(tag: str) -> str:
    # The quotes keep the echoed command line from matching; base64 has no "_", and the
    # trailing one keeps terminal 1's sentinel from matching inside terminal 17's.
    return f"BENCH_''DONE_{tag}_"


def _sentinel(tag: str) -> str:
    return f"BENCH_DONE_{tag}_"


def _command(kib: int, tag: str) -> str:
    return f"head -c {kib << 10} /dev/urandom | base64; echo {_typed_sentinel(tag)}"


def _tags() -> list[str]:
    """One sentinel tag per terminal, new for every round."""
    r = next(_rounds)
    return [f"{r}_{i}" for i in range(TERMINALS)]


def _all_at_once(pool: ThreadPoolExecutor, work, args: list) -> float:
    """Seconds from starting `work` for every item of `args` to the last one's end."""
    start = time.perf_counter()
    for future in [pool.submit(work, *a) for a in args]:
        future.result()
    return time.perf_counter() - start


class ModuleTerminals:
    """Fifty module sessions of one client; one thread per terminal writes the command and
    blocks in `wait_until` for its sentinel, as a user of the module waits on many terminals."""

    def __init__(self, client, orchestrator_pid: int, pool: ThreadPoolExecutor) -> None:
        self._client, self._pool = client, pool
        self.reader_pid = orchestrator_pid
        self._terms = [client.spawn(f"many-{i}", command=" ".join(SHELL), cols=COLS, rows=ROWS,
                                    env=_shell_env()) for i in range(TERMINALS)]
        self._run(lambda tag: f"echo {_typed_sentinel(tag)}")  # every shell is up and reads

    def _one(self, term: int, command: str, sentinel: str) -> None:
        self._client.write(term, command + "\r")
        self._client.wait_until(term, sentinel, WAIT_MS)

    def _run(self, command_for) -> float:
        args = [(term, command_for(tag), _sentinel(tag))
                for term, tag in zip(self._terms, _tags())]
        return _all_at_once(self._pool, self._one, args)

    def run(self, kib: int) -> float:
        return self._run(lambda tag: _command(kib, tag))

    def close(self) -> None:
        for term in self._terms:
            self._client.close(term)


class TmuxTerminals:
    """Fifty windows of one tmux server on a socket of its own. One thread per window types
    the command with `send-keys`; the command ends by signalling a `wait-for` channel, on which
    the thread waits. The signal comes from the shell, so it may overtake tmux's reading of the
    last output: the thread then checks with `capture-pane` that the sentinel is on the screen,
    and polls that every 10 ms until it is."""

    def __init__(self, pool: ThreadPoolExecutor) -> None:
        self._pool = pool
        self._dir = tempfile.mkdtemp(prefix="kelto-bench-tmux-")
        self._tmux = ["tmux", "-S", os.path.join(self._dir, "socket")]
        try:
            self._call("-f", "/dev/null", "new-session", "-d", "-s", "bench", "-x", str(COLS),
                       "-y", str(ROWS), " ".join(SHELL), env=_shell_env())
            for _ in range(TERMINALS - 1):
                self._call("new-window", "-d", "-t", "bench", " ".join(SHELL))
            self._windows = [f"=bench:{i}" for i in range(TERMINALS)]
            self.reader_pid = int(self._call("display-message", "-p", "#{pid}"))
            self._run(lambda tag: f"echo {_typed_sentinel(tag)}")
        except BaseException:
            self.close()  # no server of ours is left behind
            raise

    def _call(self, *args: str, env: dict | None = None) -> str:
        return subprocess.run(self._tmux + list(args), check=True, capture_output=True,
                              text=True, env=env).stdout

    def _one(self, window: str, command: str, channel: str, sentinel: str) -> None:
        self._call("send-keys", "-t", window, "-l", f"{command}; tmux wait-for -S {channel}",
                   ";", "send-keys", "-t", window, "Enter")
        self._call("wait-for", channel)
        deadline = time.monotonic() + WAIT_MS / 1000
        while sentinel not in self._call("capture-pane", "-p", "-t", window):
            if time.monotonic() > deadline:
                raise RuntimeError(f"tmux window {window} never showed {sentinel}")
            time.sleep(0.01)

    def _run(self, command_for) -> float:
        args = [(window, command_for(tag), f"bench_{tag}", _sentinel(tag))
                for window, tag in zip(self._windows, _tags())]
        return _all_at_once(self._pool, self._one, args)

    def run(self, kib: int) -> float:
        return self._run(lambda tag: _command(kib, tag))

    def close(self) -> None:
        subprocess.run(self._tmux + ["kill-server"], capture_output=True)
        shutil.rmtree(self._dir, ignore_errors=True)


class BarePtys:
    """Fifty shells on pseudo-terminals of their own. The harness types the command into every
    one, then reads them all in 64 KiB chunks from one thread, throws the bytes away and only
    looks for each sentinel: the floor for anything that runs programs in terminals."""

    def __init__(self) -> None:
        self.reader_pid = "self"  # the harness reads them; its other threads are idle meanwhile
        self._masters, self._shells = [], []
        try:
            for _ in range(TERMINALS):
                master, slave = pty.openpty()
                self._masters.append(master)
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
                # A session of its own with the pseudo-terminal as its controlling terminal, as
                # a terminal program starts its shell.
                try:
                    self._shells.append(subprocess.Popen(
                        ["setsid", "--ctty", *SHELL], stdin=slave, stdout=slave, stderr=slave,
                        env=_shell_env()))
                finally:
                    os.close(slave)
            self._run(lambda tag: f"echo {_typed_sentinel(tag)}")
        except BaseException:
            self.close()
            raise

    def _run(self, command_for) -> float:
        tags = _tags()
        start = time.perf_counter()
        for master, tag in zip(self._masters, tags):
            os.write(master, (command_for(tag) + "\r").encode())
        self._read_until({m: _sentinel(t).encode() for m, t in zip(self._masters, tags)})
        return time.perf_counter() - start

    @staticmethod
    def _read_until(sentinels: dict) -> None:
        tails = dict.fromkeys(sentinels, b"")
        deadline = time.monotonic() + WAIT_MS / 1000
        with selectors.DefaultSelector() as selector:
            for master in sentinels:
                selector.register(master, selectors.EVENT_READ)
            while tails:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{len(tails)} bare terminals never showed their sentinel")
                for key, _ in selector.select(timeout=1.0):
                    master, sentinel = key.fd, sentinels[key.fd]
                    seen = tails[master] + os.read(master, READ_SIZE)
                    if sentinel in seen:
                        selector.unregister(master)
                        del tails[master]
                    else:  # a sentinel may be split between two reads
                        tails[master] = seen[-(len(sentinel) - 1):]

    def run(self, kib: int) -> float:
        return self._run(lambda tag: _command(kib, tag))

    def close(self) -> None:
        for master in self._masters:
            os.close(master)  # the shells get SIGHUP
        for shell in self._shells:
            try:
                shell.wait(timeout=10)
            except subprocess.TimeoutExpired:
                shell.kill()
                shell.wait()


@dataclass
class ManyPlan:
    rounds: int = 5
    kib_each: int = 1024  # what each terminal prints per round


@dataclass
class ManyResult:
    kib_each: int
    seconds: dict  # contender -> [s per round]
    reader_cpu_s: dict  # contender -> [CPU s per round of the process that reads the terminals]
    notes: list = field(default_factory=list)

    def spread(self, name: str) -> Spread:
        return Spread.of(self.seconds[name])

    def reader_cpu_ms_per_mib(self, name: str) -> Spread:
        mib = TERMINALS * self.kib_each / 1024
        return Spread.of(self.reader_cpu_s[name]).scaled(1000 / mib)

    def ratio(self, a: str, b: str) -> Spread:
        return stats.ratio_spread(self.seconds[a], self.seconds[b])

    def has(self, name: str) -> bool:
        return name in self.seconds


def measure_many_terminals(client, orchestrator_pid: int, plan: ManyPlan) -> ManyResult:
    notes = []
    runners = {}
    with ThreadPoolExecutor(max_workers=TERMINALS) as pool:
        try:
            runners[MODULE] = ModuleTerminals(client, orchestrator_pid, pool)
            if shutil.which("tmux"):
                runners[TMUX] = TmuxTerminals(pool)
            else:
                notes.append("tmux is not installed: its column is left out.")
            runners[BARE_PTYS] = BarePtys()
            seconds = {name: [] for name in runners}
            cpu = {name: [] for name in runners}
            for _, name in stats.turns(list(runners), plan.rounds):
                runner = runners[name]
                cpu_before = cpu_seconds(runner.reader_pid)
                seconds[name].append(runner.run(plan.kib_each))
                cpu[name].append(cpu_seconds(runner.reader_pid) - cpu_before)
        finally:
            for runner in runners.values():
                runner.close()
    return ManyResult(plan.kib_each, seconds, cpu, notes)
