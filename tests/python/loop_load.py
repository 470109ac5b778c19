"""Load that could hold the orchestrator's event loop, and a probe that times another client's
small reads meanwhile: shared by tests/python/test_reliability_loop.py and bench/loop_stalls.py.
"""

import os
import pathlib
import shlex
import sys
import threading
import time

from orchestrator_fixtures import RawConnection
from reliability_support import percentile

# A pattern that RE2 cannot run with its fast matcher: it costs about 85 ns a byte, and
# `\pL{400}` takes over 100 ms to compile.
SLOW_PATTERN = r"(?P<x>\pL{120})Z"


class Probe:
    """Another client reading a small quiet terminal again and again, timing each call."""

    def __init__(self, socket_path, terminal, pause=0.002):
        self.conn = RawConnection(socket_path)
        self.terminal = terminal
        self.pause = pause
        self.latencies = []
        self.failures = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            started = time.monotonic()
            try:
                reply = self.conn.call("ScreenRead", id=self.terminal)
            except (EOFError, OSError):
                self.failures += 1  # the orchestrator went away: the load stopped it
                return
            self.latencies.append(time.monotonic() - started)
            if reply["status"] != "success":
                self.failures += 1
                return
            time.sleep(self.pause)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(30)
        self.conn.close()

    def figures(self):
        values = self.latencies or [0.0]
        return {"calls": len(self.latencies), "failures": self.failures, "p50_ms": percentile(values, 0.5) * 1e3,
                "p99_ms": percentile(values, 0.99) * 1e3, "max_ms": max(values) * 1e3}


def spawn(conn, command, **extra):
    reply = conn.call("Spawn", title="load", command=command, **extra)
    assert reply["status"] == "success", reply
    return reply["id"]


def quiet_terminal(conn):
    terminal = spawn(conn, "printf ready; exec sleep 600", cols=80, rows=24)
    assert conn.call("WaitUntil", id=terminal, pattern="ready", timeout_ms=10_000)["status"] \
        == "success"
    return terminal


def history_terminal(conn, lines):
    """A terminal whose history holds `lines` lines of 87 characters (88 bytes with the line
    feed): 200,000 lines are 17.6 MB."""
    script = ("import sys\n"
              "line = 'abcdefghij' * 8 + '%07d\\n'\n"
              f"sys.stdout.write(''.join(line % i for i in range({lines})))\n"
              "sys.stdout.write('done\\n')\n")
    command = f"{shlex.quote(sys.executable)} -c {shlex.quote(script)}; exec sleep 600"
    terminal = spawn(conn, command, cols=100, rows=24, max_lines=lines + 100)
    reply = conn.call("WaitUntil", id=terminal, pattern="(?m)^done$", timeout_ms=120_000)
    assert reply["status"] == "success", reply
    return terminal


def printing_command(mib):
    """Prints about `mib` MiB of base64 lines of 100 characters as fast as the terminal takes
    them, then ends: \\pL{120} never matches them."""
    return f"head -c {mib * 1024 * 1024 * 3 // 4 * 100 // 101} /dev/urandom | base64 -w 100"


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = fields[fields.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def printers_with_pending_waits(orchestrator, conn, terminals, mib, waits):
    """`terminals` programs that print `mib` MiB each after a second, and `waits` WaitUntil for a
    pattern their output never matches, spread over them and each pending once this returns.
    Returns the terminals and the connection that holds the waits."""
    ids = [spawn(conn, f"sleep 1; {printing_command(mib)}; exec sleep 600")
           for _ in range(terminals)]
    waiter = RawConnection(orchestrator.socket_path)
    for n in range(waits):
        waiter.send("WaitUntil", {"id": ids[n % terminals], "pattern": r"\pL{120}Z",
                                  "timeout_ms": 600_000})
    # Answered once every wait has made its first check and pends.
    waiter.send("Wait", {"timeout_ms": 0})
    assert waiter.reply()["status"] == "success"
    return ids, waiter
