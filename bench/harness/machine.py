"""What the results were measured on."""

from __future__ import annotations

import datetime
import os
import platform
import subprocess
import sys
import time


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _commit(repo: str) -> str:
    done = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return "unknown"
    changed = subprocess.run(["git", "-C", repo, "diff", "--quiet", "HEAD", "--"],
                             capture_output=True).returncode != 0
    return done.stdout.strip() + (" with uncommitted changes" if changed else "")


def load_average() -> float:
    """The one-minute load average: other work on the machine skews every figure."""
    return os.getloadavg()[0]


def _cpu_ticks(cores: set) -> tuple[int, int]:
    """Busy and total ticks of these cores, from their lines of /proc/stat."""
    busy = total = 0
    with open("/proc/stat") as stat:
        for line in stat:
            name, *values = line.split()
            if not name.startswith("cpu") or name == "cpu" or int(name[3:]) not in cores:
                continue
            fields = [int(v) for v in values]
            idle = fields[3] + fields[4]  # idle and iowait
            busy, total = busy + sum(fields) - idle, total + sum(fields)
    return busy, total


def busy_share(seconds: float = 1.0) -> float:
    """The share of the run's cores' time spent busy over the next `seconds`, before anything
    of the run starts."""
    cores = os.sched_getaffinity(0)
    busy0, total0 = _cpu_ticks(cores)
    time.sleep(seconds)
    busy1, total1 = _cpu_ticks(cores)
    return (busy1 - busy0) / max(1, total1 - total0)


def _ranges(cores: list) -> str:
    """"10-12" for [10, 11, 12]; "0,2-3" for [0, 2, 3]."""
    spans, start = [], None
    for i, core in enumerate(cores):
        if start is None:
            start = core
        if i + 1 == len(cores) or cores[i + 1] != core + 1:
            spans.append(str(start) if start == core else f"{start}-{core}")
            start = None
    return ",".join(spans)


def describe(repo: str) -> dict:
    return {
        "busy_before": busy_share(),
        "load_before": load_average(),
        "cores": os.cpu_count(),
        "run_cores": _ranges(sorted(os.sched_getaffinity(0))),
        "run_core_count": len(os.sched_getaffinity(0)),
        "cpu": _cpu_model(),
        "system": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "python_build": sys.version.split("\n")[0],
        "commit": _commit(repo),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }
