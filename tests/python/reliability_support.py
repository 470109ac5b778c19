"""Helpers for the reliability tests: what /proc tells about a process, and the scale knob.

KELTO_TEST_SCALE=full runs the load and leak tests at the sizes published in
docs/reliability.md; unset, they run a short version that still checks every property.
"""

import os
import pathlib
import shutil

FULL = os.environ.get("KELTO_TEST_SCALE") == "full"


def scaled(full, short):
    return full if FULL else short


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, ..."""
    text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 2:].split()


def alive(pid):
    """Runs (a zombie has ended)."""
    try:
        return stat_fields(pid)[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return False


def exists(pid):
    return os.path.exists(f"/proc/{pid}")


def zombie_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = stat_fields(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            found.append(int(entry))
    return found


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def interactive_shell():
    """bash when installed (job control as users meet it), else sh."""
    return shutil.which("bash") and "exec bash --norc --noprofile -i" or "exec sh -i"
