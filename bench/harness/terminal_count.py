"""Benchmark 9: the cost of a terminal as their number grows. One orchestrator (started with
`--max-terminals` above the largest count) and one client spawn N terminals running `cat`, then
measure the orchestrator's resident memory per terminal, a small `read` of one of them while the
others idle and while fifty more print without pause, and closing them all one by one. The same
number of windows running `cat` in one tmux server give tmux's figures: spawning them, its
server's memory per window, a `capture-pane` of one, and `kill-server`."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

from . import stats
from .servers import orchestrator
from .stats import Spread

MODULE, TMUX = "module", "tmux"
MAX_TERMINALS = 3000
BUSY = 50  # terminals that print while the busy reads run
BUSY_COMMAND = "base64 /dev/urandom"  # 76-column lines, without end
SHARED_READ_SECONDS = 2.0  # reads while the printers share every core, each taking milliseconds
TMUX_BATCH = 100  # windows made per tmux call: a script would chain them with ";" too


@dataclass
class CountPlan:
    counts: tuple = (250, 1000, 2000)
    rounds: int = 3
    reads: int = 2000  # per phase and round
    captures: int = 50  # tmux capture-pane calls per round (each starts a process)


@dataclass
class CountFigures:
    """One contender at one count: a list per figure, one entry per round."""

    spawn_s: list = field(default_factory=list)
    close_s: list = field(default_factory=list)
    rss_kib: list = field(default_factory=list)  # per terminal
    read_p50_us: list = field(default_factory=list)
    read_p99_us: list = field(default_factory=list)
    busy_p50_us: list = field(default_factory=list)  # the printers on a core of their own
    busy_p99_us: list = field(default_factory=list)
    shared_p50_us: list = field(default_factory=list)  # the printers on every core
    shared_p99_us: list = field(default_factory=list)


@dataclass
class CountResult:
    counts: tuple
    figures: dict  # (contender, count) -> CountFigures
    notes: list = field(default_factory=list)

    def spread(self, name: str, count: int, figure: str, per_terminal: bool = False) -> Spread:
        values = getattr(self.figures[(name, count)], figure)
        return Spread.of([v / count for v in values] if per_terminal else values)

    def has(self, name: str) -> bool:
        return any(n == name for n, _ in self.figures)

    def ratio(self, a: tuple, b: tuple, figure: str, per_terminal: bool = False) -> Spread:
        """Per-round ratio of one figure between (contender, count) a and b."""
        fa, fb = getattr(self.figures[a], figure), getattr(self.figures[b], figure)
        if per_terminal:
            return stats.ratio_spread([v / a[1] for v in fa], [v / b[1] for v in fb])
        return stats.ratio_spread(fa, fb)


def _rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def _percentiles_us(samples: list) -> tuple:
    return stats.percentile(samples, 50) * 1e6, stats.percentile(samples, 99) * 1e6


def _timed_reads(call, n: int, seconds: float = float("inf")) -> tuple:
    samples = []
    deadline = time.perf_counter() + seconds
    while len(samples) < n and time.perf_counter() < deadline:
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return _percentiles_us(samples)


def printer_core() -> int | None:
    """The core the printers get to themselves, away from the orchestrator and the client: the
    last one the harness may use, when it may use at least three."""
    cores = sorted(os.sched_getaffinity(0))
    return cores[-1] if len(cores) >= 3 else None


def _busy_reads(client, target: int, command: str, plan: CountPlan, seconds: float) -> tuple:
    busy = [client.spawn(f"busy-{i}", command=command) for i in range(BUSY)]
    try:
        for term in busy:
            client.wait_until(term, r"\S", 5000)  # printing
        return _timed_reads(lambda: client.read(target), plan.reads, seconds)
    finally:
        for term in busy:
            client.close(term)


def _module_round(binary, count: int, plan: CountPlan, out: CountFigures) -> None:
    from kelto_python import KeltoClient

    from .servers import client_environment

    with orchestrator(binary, options=["--max-terminals", str(MAX_TERMINALS)]) as server, \
            client_environment(server):
        client = KeltoClient()
        first = client.spawn("warm-up", command="cat")  # the orchestrator's own first use
        client.wait_until_stable(first, 100, 5000)
        client.read(first)
        before = _rss_kib(server.pid)
        start = time.perf_counter()
        terms = [client.spawn(f"cat-{i}", command="cat") for i in range(count)]
        out.spawn_s.append(time.perf_counter() - start)
        for term in terms:  # every screen looked at once, as a user of many terminals would
            client.read(term)
        out.rss_kib.append((_rss_kib(server.pid) - before) / count)
        target = terms[count // 2]
        p50, p99 = _timed_reads(lambda: client.read(target), plan.reads)
        out.read_p50_us.append(p50)
        out.read_p99_us.append(p99)
        core = printer_core()
        if core is not None:
            p50, p99 = _busy_reads(client, target, f"taskset -c {core} {BUSY_COMMAND}", plan,
                                   float("inf"))
            out.busy_p50_us.append(p50)
            out.busy_p99_us.append(p99)
        p50, p99 = _busy_reads(client, target, BUSY_COMMAND, plan, SHARED_READ_SECONDS)
        out.shared_p50_us.append(p50)
        out.shared_p99_us.append(p99)
        client.close(first)
        start = time.perf_counter()
        for term in terms:
            client.close(term)
        out.close_s.append(time.perf_counter() - start)


class _Tmux:
    """One tmux server on a socket of its own, driven by `tmux` commands."""

    def __init__(self) -> None:
        self._dir = tempfile.mkdtemp(prefix="kelto-bench-tmux-")
        self.command = ["tmux", "-S", os.path.join(self._dir, "socket")]

    def call(self, *args: str) -> str:
        return subprocess.run(self.command + list(args), check=True, capture_output=True,
                              text=True).stdout

    def close(self) -> None:
        subprocess.run(self.command + ["kill-server"], capture_output=True)
        shutil.rmtree(self._dir, ignore_errors=True)


def _wait_ended(pid: int) -> None:
    """Until the process has exited: gone, or a zombie that its parent has yet to reap."""
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return
        except (FileNotFoundError, ProcessLookupError):
            return
        time.sleep(0.001)


def _tmux_round(count: int, plan: CountPlan, out: CountFigures) -> None:
    tmux = _Tmux()
    try:
        tmux.call("-f", "/dev/null", "new-session", "-d", "-s", "bench", "-x", "80", "-y", "24",
                  "cat")
        pid = int(tmux.call("display-message", "-p", "#{pid}"))
        tmux.call("capture-pane", "-p", "-t", "=bench:0")
        before = _rss_kib(pid)
        start = time.perf_counter()
        made = 0
        while made < count:
            n = min(TMUX_BATCH, count - made)
            args = []
            for _ in range(n):
                args += ["new-window", "-d", "-t", "bench", "cat", ";"]
            tmux.call(*args[:-1])
            made += n
        out.spawn_s.append(time.perf_counter() - start)
        out.rss_kib.append((_rss_kib(pid) - before) / count)
        target = f"=bench:{count // 2}"
        p50, p99 = _timed_reads(lambda: tmux.call("capture-pane", "-p", "-t", target),
                                plan.captures)
        out.read_p50_us.append(p50)
        out.read_p99_us.append(p99)
        start = time.perf_counter()
        tmux.call("kill-server")
        _wait_ended(pid)
        out.close_s.append(time.perf_counter() - start)
    finally:
        tmux.close()


def measure_terminal_count(binary, plan: CountPlan) -> CountResult:
    names = [MODULE] + ([TMUX] if shutil.which("tmux") else [])
    notes = [] if TMUX in names else ["tmux is not installed: its figures are left out."]
    figures = {(name, count): CountFigures() for name in names for count in plan.counts}
    for count in plan.counts:
        for _, name in stats.turns(names, plan.rounds):
            if name == MODULE:
                _module_round(binary, count, plan, figures[(name, count)])
            else:
                _tmux_round(count, plan, figures[(name, count)])
    return CountResult(plan.counts, figures, notes)
