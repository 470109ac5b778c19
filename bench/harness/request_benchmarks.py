"""Benchmarks 1 to 3: the cost of a request itself, against a responder that does no work.
Contenders take turns in every round; each figure is reported with the spread of its rounds."""

from __future__ import annotations

import time
from dataclasses import dataclass, field

from . import stats
from .contenders import FLOOR, MODULE, PLAIN
from .stats import Spread

SMALL = 16
LARGE_SIZES = (1 << 20, 16 << 20)
# The floor, plus CPython's own making of the `str` from the content's UTF-8 bytes: the least a
# Python client of the limited API can take, since it can only build a `str` from UTF-8.
FLOOR_STR = "floor + str"
THREAD_COUNTS = (1, 2, 4, 8)


@dataclass
class Plan:
    rounds: int = 9
    latency_calls: int = 2000
    throughput_seconds: float = 0.5
    throughput_rounds: int = 7
    large_rounds: int = 7
    large_calls: dict = field(default_factory=lambda: {1 << 20: 10, 16 << 20: 3})
    fresh_rounds: int = 7


@dataclass
class LatencyRow:
    median_us: float  # over every call of every round
    p99_us: float
    rounds: Spread  # per-round medians, µs


@dataclass
class LatencyResult:
    rows: dict  # contender -> LatencyRow
    round_medians: dict  # contender -> [µs per round], for same-round ratios

    def ratio(self, a: str, b: str) -> Spread:
        return stats.ratio_spread(self.round_medians[a], self.round_medians[b])


def measure_latency(contenders: dict, plan: Plan) -> LatencyResult:
    samples = {name: [] for name in contenders}
    round_medians = {name: [] for name in contenders}
    for _, name in stats.turns(list(contenders), plan.rounds):
        batch = contenders[name].timed_reads(SMALL, plan.latency_calls, warmup=50)
        samples[name].extend(batch)
        round_medians[name].append(stats.median(batch) / 1000)
    rows = {
        name: LatencyRow(stats.median(s) / 1000, stats.percentile(s, 99) / 1000,
                         Spread.of(round_medians[name]))
        for name, s in samples.items()
    }
    return LatencyResult(rows, round_medians)


@dataclass
class ThroughputResult:
    rates: dict  # (contender, threads) -> [calls/s per round]

    def spread(self, name: str, threads: int) -> Spread:
        return Spread.of(self.rates[name, threads])

    def ratio(self, a: str, b: str, threads: int) -> Spread:
        return stats.ratio_spread(self.rates[a, threads], self.rates[b, threads])


def measure_throughput(contenders: dict, plan: Plan) -> ThroughputResult:
    names = [n for n in contenders if n != FLOOR]
    rates = {}
    for threads in THREAD_COUNTS:
        for _, name in stats.turns(names, plan.throughput_rounds):
            rate = contenders[name].calls_per_second(SMALL, threads, plan.throughput_seconds)
            rates.setdefault((name, threads), []).append(rate)
    return ThroughputResult(rates)


@dataclass
class LargeResult:
    mb_per_s: dict  # (contender, size) -> [MB/s per round]

    def spread(self, name: str, size: int) -> Spread:
        return Spread.of(self.mb_per_s[name, size])

    def ratio(self, a: str, b: str, size: int) -> Spread:
        return stats.ratio_spread(self.mb_per_s[a, size], self.mb_per_s[b, size])


def content_bytes(size: int) -> bytes:
    """The responder's content of `size` bytes as UTF-8: 80-column lines of its alphabet."""
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.:/"
    text = bytearray(alphabet[i % len(alphabet)] for i in range(min(size, len(alphabet) * 80)))
    text = (text * (size // len(text) + 1))[:size]
    text[79::80] = b"\n" * len(text[79::80])
    return bytes(text)


def _decode_ns(content: bytes, calls: int) -> float:
    """Median ns of CPython's bytes.decode of the content, after one warm-up call."""
    times = []
    for _ in range(calls + 1):
        start = time.perf_counter_ns()
        decoded = content.decode("utf-8")
        times.append(time.perf_counter_ns() - start)
        del decoded
    return stats.median(times[1:])


def measure_large(contenders: dict, plan: Plan) -> LargeResult:
    mb_per_s = {}
    for size in LARGE_SIZES:
        content = content_bytes(size)
        for _, name in stats.turns(list(contenders), plan.large_rounds):
            batch = contenders[name].timed_reads(size, plan.large_calls[size], warmup=1)
            seconds = stats.median(batch) / 1e9
            mb_per_s.setdefault((name, size), []).append(size / 1e6 / seconds)
            if name == FLOOR:  # the same round's floor, and the decode right after it
                seconds += _decode_ns(content, plan.large_calls[size]) / 1e9
                mb_per_s.setdefault((FLOOR_STR, size), []).append(size / 1e6 / seconds)
    return LargeResult(mb_per_s)


FRESH_SIZE = 16 << 20


def measure_fresh(reader, plan: Plan) -> LargeResult:
    """The first `read` of FRESH_SIZE in a new process per contender and round, MB/s."""
    mb_per_s = {}
    for _, name in stats.turns(reader.names, plan.fresh_rounds):
        seconds = reader.first_read_ns(name, FRESH_SIZE) / 1e9
        mb_per_s.setdefault((name, FRESH_SIZE), []).append(FRESH_SIZE / 1e6 / seconds)
    return LargeResult(mb_per_s)


ORDER = (MODULE, PLAIN, FLOOR)
