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


def _cpu_ticks() -> tuple[int, int]:
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle and iowait
    return sum(fields) - idle, sum(fields)


def busy_share(seconds: float = 1.0) -> float:
    """The share of all cores' time spent busy over the next `seconds`, before anything of the
    run starts."""
    busy0, total0 = _cpu_ticks()
    time.sleep(seconds)
    busy1, total1 = _cpu_ticks()
    return (busy1 - busy0) / max(1, total1 - total0)


def describe(repo: str) -> dict:
    return {
        "busy_before": busy_share(),
        "load_before": load_average(),
        "cores": os.cpu_count(),
        "cpu": _cpu_model(),
        "system": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "python_build": sys.version.split("\n")[0],
        "commit": _commit(repo),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }
