"""Benchmark 7: what a pending `wait_until` costs the orchestrator while output streams. A shell
in a 300×100 terminal whose history is already full prints N MiB of full-width base64 lines and
then a sentinel. The orchestrator's CPU time (user + system, from /proc) is taken per MiB of
output twice: with a `wait_until` for the sentinel pending from the start of the stream, and
with none pending until the stream is over (the baseline)."""

from __future__ import annotations

import itertools
import json
import os
import time
from dataclasses import dataclass

from . import stats
from .process_cpu import cpu_seconds
from .stats import Spread
from .terminal_benchmark import WAIT_MS, _shell_env

PENDING, BASELINE = "wait pending", "no wait pending"
COLS, ROWS = 300, 100
LINE = COLS - 1  # full-width lines that stop short of the last column's pending wrap
_tags = itertools.count(1)


def _raw_bytes(out_bytes: int) -> int:
    """Random bytes whose base64, in lines of LINE characters, is about `out_bytes` long."""
    return out_bytes * 3 // 4 * LINE // (LINE + 1) // 3 * 3


def _output_bytes(raw: int) -> int:
    chars = raw // 3 * 4
    return chars + -(-chars // LINE)  # every line ends with a line feed


class StreamingTerminal:
    def __init__(self, client, pid: int, runtime_dir: str, history_lines: int) -> None:
        self._client, self._pid, self._dir = client, pid, runtime_dir
        self._term = client.spawn("stream", command="bash --norc --noprofile", cols=COLS,
                                  rows=ROWS, max_lines=history_lines, env=_shell_env())
        # A history filled to its limit: from then on every new line also drops the oldest.
        self.stream((history_lines + 2 * ROWS) * (LINE + 1), pending=True)
        self.history_lines = self._scrollback_lines()

    def _scrollback_lines(self) -> int:
        terminals = json.loads(self._client.execute({"type": "List", "payload": {}})["content"])
        return next(t["scrollback_lines"] for t in terminals if t["id"] == self._term)

    def stream(self, out_bytes: int, pending: bool) -> tuple[float, float, int]:
        """Prints about `out_bytes` of base64 lines and a sentinel; returns the orchestrator's
        CPU seconds and the wall seconds until the sentinel was seen, and the bytes printed.
        Without `pending` the harness learns that the shell is done from a file the command
        makes, and only then asks `wait_until` for the sentinel, which sees the last output."""
        tag = next(_tags)
        done = os.path.join(self._dir, f"stream-{tag}.done")
        raw = _raw_bytes(out_bytes)
        command = (f"head -c {raw} /dev/urandom | base64 -w {LINE}; "
                   f"echo BENCH_''DONE_{tag}_; : > {done}")
        cpu_before, start = cpu_seconds(self._pid), time.perf_counter()
        self._client.write(self._term, command + "\r")
        if not pending:
            deadline = time.monotonic() + WAIT_MS / 1000
            while not os.path.exists(done):
                if time.monotonic() > deadline:
                    raise RuntimeError("the streaming command did not finish")
                time.sleep(0.005)
        self._client.wait_until(self._term, f"BENCH_DONE_{tag}_", WAIT_MS)
        cpu, seconds = cpu_seconds(self._pid) - cpu_before, time.perf_counter() - start
        while not os.path.exists(done):  # the shell has yet to run the last step
            time.sleep(0.005)
        os.remove(done)
        return cpu, seconds, _output_bytes(raw)

    def close(self) -> None:
        self._client.close(self._term)


@dataclass
class PendingWaitPlan:
    rounds: int = 5
    stream_mib: int = 32
    history_lines: int = 100_000


@dataclass
class PendingWaitResult:
    history_lines: int  # what the terminal's history held when the rounds began
    stream_mib: float  # output per run
    cpu_ms_per_mib: dict  # variant -> [ms per round]
    mib_per_s: dict  # variant -> [MiB/s per round]

    def spread(self, variant: str) -> Spread:
        return Spread.of(self.cpu_ms_per_mib[variant])

    def speed(self, variant: str) -> Spread:
        return Spread.of(self.mib_per_s[variant])

    def ratio(self) -> Spread:
        return stats.ratio_spread(self.cpu_ms_per_mib[PENDING], self.cpu_ms_per_mib[BASELINE])


def measure_pending_wait(client, server, plan: PendingWaitPlan) -> PendingWaitResult:
    terminal = StreamingTerminal(client, server.pid, server.runtime_dir, plan.history_lines)
    cpu_ms, speed, mib = {PENDING: [], BASELINE: []}, {PENDING: [], BASELINE: []}, 0.0
    try:
        for _, variant in stats.turns([PENDING, BASELINE], plan.rounds):
            cpu, seconds, out_bytes = terminal.stream(plan.stream_mib << 20, variant == PENDING)
            mib = out_bytes / (1 << 20)
            cpu_ms[variant].append(cpu * 1000 / mib)
            speed[variant].append(mib / seconds)
    finally:
        terminal.close()
    return PendingWaitResult(terminal.history_lines, mib, cpu_ms, speed)
