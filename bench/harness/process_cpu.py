"""CPU time that a process has used so far, read from /proc."""

from __future__ import annotations

import os


def cpu_seconds(pid: int | str) -> float:
    """User and system time of the process, all its threads, not counting its children."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime
