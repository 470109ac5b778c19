"""What the results were measured on."""

from __future__ import annotations

import datetime
import os
import platform
import subprocess
import sys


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
    return done.stdout.strip() if done.returncode == 0 else "unknown"


def load_average() -> float:
    """The one-minute load average: other work on the machine skews every figure."""
    return os.getloadavg()[0]


def describe(repo: str) -> dict:
    return {
        "load_before": load_average(),
        "cores": os.cpu_count(),
        "cpu": _cpu_model(),
        "system": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "python_build": sys.version.split("\n")[0],
        "commit": _commit(repo),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }
