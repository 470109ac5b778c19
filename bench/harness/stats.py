"""Small statistics over samples, and the order in which contenders take turns."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Iterator, Sequence


def median(values: Sequence[float]) -> float:
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        raise ValueError("median of no values")
    mid = n // 2
    return ordered[mid] if n % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def percentile(values: Sequence[float], q: float) -> float:
    """Nearest-rank percentile, q in (0, 100]."""
    ordered = sorted(values)
    if not ordered:
        raise ValueError("percentile of no values")
    rank = max(1, math.ceil(q / 100 * len(ordered)))
    return ordered[rank - 1]


@dataclass
class Spread:
    """A median over rounds and the lowest and highest round."""

    median: float
    low: float
    high: float

    @classmethod
    def of(cls, per_round: Sequence[float]) -> "Spread":
        return cls(median(per_round), min(per_round), max(per_round))

    def scaled(self, factor: float) -> "Spread":
        return Spread(self.median * factor, self.low * factor, self.high * factor)

    def inverted(self, numerator: float) -> "Spread":
        """numerator / x for every figure: turns times into rates (low and high swap)."""
        return Spread(numerator / self.median, numerator / self.high, numerator / self.low)


def turns(names: Sequence[str], rounds: int) -> Iterator[tuple[int, str]]:
    """Every contender once per round, the starting one rotating, so that none is always
    measured first or right after the same neighbour while the machine drifts."""
    for r in range(rounds):
        for i in range(len(names)):
            yield r, names[(r + i) % len(names)]


def ratio_spread(numerators: Sequence[float], denominators: Sequence[float]) -> Spread:
    """Per-round ratios of two contenders measured in the same rounds."""
    return Spread.of([a / b for a, b in zip(numerators, denominators)])
