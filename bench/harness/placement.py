"""Which cores the benchmark's processes may run on. On a virtual machine an idle core sleeps,
and waking it takes tens of microseconds, so a request whose two ends run on different cores
pays that for every hand-off between threads. Pinning every process to one core measures the
clients themselves; leaving them free measures what the scheduler makes of them."""

from __future__ import annotations

import contextlib
import os
from typing import Iterator, Sequence

ONE_CORE, FREE = "one core", "free"


def _pin(pid: int | str, cpus: set) -> None:
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(task), cpus)
        except ProcessLookupError:  # a thread that just ended
            pass


@contextlib.contextmanager
def placed(name: str, other_pids: Sequence[int]) -> Iterator[None]:
    """Runs the block with this process (every thread, and so the programs it starts) and
    `other_pids` on the cores that `name` stands for, and frees them all afterwards."""
    every = os.sched_getaffinity(0)
    chosen = {min(every)} if name == ONE_CORE else every
    pids = ["self", *other_pids]
    for pid in pids:
        _pin(pid, chosen)
    try:
        yield
    finally:
        for pid in pids:
            _pin(pid, every)
