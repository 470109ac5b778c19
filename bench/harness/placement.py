"""Which cores the benchmark's processes may run on. On a virtual machine an idle core sleeps,
and waking it takes tens of microseconds, so a request whose two ends run on different cores
pays that for every hand-off between threads. Three placements:

- one core: every process on one core; measures the clients' own work and is stable.
- split: the clients on one core, the server on another; what users get on any machine with
  more than one core, hand-off wake-ups included.
- free: no pinning; what the scheduler makes of them.
"""

from __future__ import annotations

import contextlib
import os
from typing import Iterator, Sequence

ONE_CORE, SPLIT, FREE = "one core", "split", "free"


def available() -> tuple:
    """The placements this machine can give: split needs two cores."""
    if len(os.sched_getaffinity(0)) < 2:
        return (ONE_CORE, FREE)
    return (ONE_CORE, SPLIT, FREE)


def _pin(pid: int | str, cpus: set) -> None:
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(task), cpus)
        except ProcessLookupError:  # a thread that just ended
            pass


def _cores(name: str, every: set) -> tuple[set, set]:
    """(cores for this process, cores for the servers) under placement `name`."""
    first = min(every)
    if name == ONE_CORE:
        return {first}, {first}
    if name == SPLIT:
        return {first}, {min(every - {first})}
    return every, every


@contextlib.contextmanager
def placed(name: str, other_pids: Sequence[int]) -> Iterator[None]:
    """Runs the block with this process (every thread, and so the programs it starts) and
    `other_pids` on the cores that `name` stands for, and frees them all afterwards."""
    every = os.sched_getaffinity(0)
    mine, theirs = _cores(name, every)
    _pin("self", mine)
    for pid in other_pids:
        _pin(pid, theirs)
    try:
        yield
    finally:
        for pid in ["self", *other_pids]:
            _pin(pid, every)
