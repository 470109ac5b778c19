"""How long requests that match or scan over histories hold the orchestrator's event loop: while
each load below runs, another client reads a small quiet terminal again and again, and its
latencies are the figures. Also the orchestrator's CPU time per MiB of terminal output with and
without 1,000 pending waits, and how long SIGTERM takes to end it under that load.

    python bench/loop_stalls.py [--quick] [--only extract,waits]

The orchestrator is $KELTO_BIN, else target/release/kelto. Each load runs against a fresh
orchestrator in a runtime directory of its own, with its address space capped at 6 GiB.
"""

import argparse
import json
import pathlib
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import orchestrator_fixtures  # noqa: E402
from loop_load import (SLOW_PATTERN, Probe, cpu_seconds, history_terminal,  # noqa: E402
                       printers_with_pending_waits, quiet_terminal, spawn)
from orchestrator_fixtures import Orchestrator  # noqa: E402


def capped_orchestrator(runtime_dir):
    cap = 6 << 30
    original = subprocess.Popen

    def popen(*args, **kwargs):
        kwargs["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        return original(*args, **kwargs)

    orchestrator_fixtures.subprocess.Popen = popen
    try:
        return Orchestrator(runtime_dir)
    finally:
        orchestrator_fixtures.subprocess.Popen = original


def call_batch(conn, commands):
    reply = conn.call("Batch", commands=[{"type": t, "payload": p} for t, p in commands])
    assert reply["status"] == "success", reply
    return reply


def run_load(name, lines, load):
    """Runs `load(conn, terminals)` with a probe going; gives the probe's figures, the load's
    own time and what it returned."""
    with tempfile.TemporaryDirectory() as runtime_dir:
        orchestrator = capped_orchestrator(runtime_dir)
        try:
            conn = orchestrator.raw()
            conn.sock.settimeout(600)
            quiet = quiet_terminal(conn)
            history = history_terminal(conn, lines) if lines else quiet
            with Probe(orchestrator.socket_path, quiet) as probe:
                time.sleep(0.2)
                started = time.monotonic()
                outcome = load(orchestrator, conn, history)
                took = time.monotonic() - started
                time.sleep(0.2)
            figures = probe.figures()
        finally:
            orchestrator.stop()
    return dict(figures, load=name, load_s=round(took, 2), **(outcome or {}))


def extract_once(orchestrator, conn, history):
    reply = conn.call("Extract", id=history, pattern=SLOW_PATTERN, history=True)
    assert reply["status"] == "success", reply


def extract_batch(orchestrator, conn, history):
    call_batch(conn, [("Extract", {"id": history, "pattern": SLOW_PATTERN, "history": True})] * 5)


def history_read(orchestrator, conn, history):
    reply = conn.call("ScreenRead", id=history, history=True)
    assert reply["status"] == "success", reply


def wait_until_400(orchestrator, conn, history):
    reply = conn.call("WaitUntil", id=history, pattern=r"\pL{400}Z", timeout_ms=0)
    assert reply["status"] == "error" and "timed out" in reply["error"], reply


def match_all_batch(orchestrator, conn, history):
    for _ in range(8):
        spawn(conn, "python3 -c \"print('x' * 19000)\"; exec sleep 600", cols=200, rows=100)
    time.sleep(0.5)
    call_batch(conn, [("MatchAll", {"pattern": r"\pL{400}Z"})] * 10)


def pending_waits(waits, terminals, mib):
    def load(orchestrator, conn, history):
        ids, waiter = printers_with_pending_waits(orchestrator, conn, terminals, mib, waits)
        cpu_before = cpu_seconds(orchestrator.pid)
        started = time.monotonic()
        # Each program ends with "exec sleep": the output is all there once no screen changes.
        for terminal in ids:
            conn.call("WaitUntilStable", id=terminal, stable_ms=300, timeout_ms=600_000)
        took = time.monotonic() - started - 0.3
        cpu = cpu_seconds(orchestrator.pid) - cpu_before
        # SIGTERM while the waits are still pending and one terminal prints again.
        conn.call("ScreenWrite", id=ids[0], text="")
        signalled = time.monotonic()
        orchestrator.process.send_signal(signal.SIGTERM)
        orchestrator.process.wait(30)
        stopped = time.monotonic() - signalled
        waiter.close()
        total = terminals * mib
        return {"output_mib": total, "output_s": round(took, 2),
                "cpu_ms_per_mib": round(cpu * 1e3 / total, 2), "sigterm_s": round(stopped, 3)}
    return load


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller histories and outputs")
    parser.add_argument("--only", default="", help="comma-separated words of load names")
    parser.add_argument("--waits", type=int, default=1000, help="pending waits of the last load")
    args = parser.parse_args()
    lines = 20_000 if args.quick else 200_000
    mib = 4 if args.quick else 20
    loads = [
        ("extract", lines, extract_once),
        ("extract_batch_of_5", lines, extract_batch),
        ("history_read", lines, history_read),
        ("wait_until_pL400", 0, wait_until_400),
        ("match_all_batch_of_10", 0, match_all_batch),
        ("no_waits_10_terminals", 0, pending_waits(0, 10, mib)),
        (f"waits_{args.waits}_10_terminals", 0, pending_waits(args.waits, 10, mib)),
    ]
    only = set(filter(None, args.only.split(",")))
    for name, history_lines, load in loads:
        if only and not any(word in name for word in only):
            continue
        figures = run_load(name, history_lines, load)
        print(json.dumps({key: round(value, 2) if isinstance(value, float) else value
                          for key, value in figures.items()}), flush=True)


if __name__ == "__main__":
    main()
