"""No request holds the event loop for long: while histories are matched and scanned, patterns
are compiled and many waits are pending on busy terminals, another client's small reads are
still answered at once, the waits cost CPU in proportion to the output, and SIGTERM still ends
the orchestrator within a second. KELTO_TEST_SCALE=full runs the sizes of docs/reliability.md
(a 17.6 MB history, 1,000 waits on 10 terminals); bench/loop_stalls.py prints the figures.
"""

import signal
import time

from loop_load import (SLOW_PATTERN, Probe, cpu_seconds, history_terminal,
                       printers_with_pending_waits, quiet_terminal)
from orchestrator_fixtures import orchestrator  # noqa: F401
from reliability_support import FULL, scaled


def batch(conn, commands):
    reply = conn.call("Batch", commands=[{"type": t, "payload": p} for t, p in commands])
    assert reply["status"] == "success", reply
    return reply["sub_results"]


def assert_answered_meanwhile(probe, what):
    figures = probe.figures()
    assert figures["calls"] > 0 and figures["failures"] == 0, (what, figures)
    assert figures["p99_ms"] <= 50 and figures["max_ms"] <= 250, (what, figures)


def test_history_scans_and_slow_patterns_leave_other_clients_answered(orchestrator):
    conn = orchestrator.raw()
    conn.sock.settimeout(300)  # five Extracts over 17.6 MB take half a minute
    quiet = quiet_terminal(conn)
    history = history_terminal(conn, scaled(200_000, 60_000))
    extract = ("Extract", {"id": history, "pattern": SLOW_PATTERN, "history": True})
    # Patterns compiled for the first time: \pL{400} alone takes a tenth of a second.
    fresh = [r"\pL{%d}Z" % n for n in range(400, 410)]
    loads = [
        ("one Extract over the history", [extract]),
        ("a batch of five", [extract] * 5),
        ("WaitUntil \\pL{400}Z", [("WaitUntil", {"id": quiet, "pattern": fresh[0],
                                                 "timeout_ms": 0})]),
        ("a batch of ten MatchAll", [("MatchAll", {"pattern": p}) for p in fresh[1:]]),
    ]
    for what, commands in loads:
        with Probe(orchestrator.socket_path, quiet) as probe:
            results = batch(conn, commands)
        assert all(r["status"] == "success" or "timed out" in r["error"] for r in results), what
        assert_answered_meanwhile(probe, what)
    # The matches are those of the whole history, found off the event loop.
    assert batch(conn, [("Extract", {"id": history, "pattern": r"(?P<n>\d{7})\ndone",
                                     "history": True})])[0]["extracted"] == \
        [{"n": "%07d" % (scaled(200_000, 60_000) - 1)}]


def output_cpu_per_mib(orchestrator, conn, terminals, mib, waits):
    ids, waiter = printers_with_pending_waits(orchestrator, conn, terminals, mib, waits)
    # What follows is the output's cost, and the waits'.
    before = cpu_seconds(orchestrator.pid)
    for terminal in ids:
        reply = conn.call("WaitUntilStable", id=terminal, stable_ms=300, timeout_ms=600_000)
        assert reply["status"] == "success", reply
    return (cpu_seconds(orchestrator.pid) - before) / (terminals * mib), waiter


def test_pending_waits_cost_in_proportion_to_the_output(orchestrator):
    terminals, mib, waits = scaled((10, 20, 1000), (4, 16, 200))
    conn = orchestrator.raw()
    quiet = quiet_terminal(conn)
    without, _ = output_cpu_per_mib(orchestrator, conn, terminals, mib, 0)
    conn.call("ScreenClose", target="all")
    quiet = quiet_terminal(conn)
    with Probe(orchestrator.socket_path, quiet) as probe:
        with_waits, waiter = output_cpu_per_mib(orchestrator, conn, terminals, mib, waits)
    assert_answered_meanwhile(probe, f"{waits} pending waits")
    # The CPU time is counted in ticks of 10 ms: a short run is allowed a few of them more.
    assert with_waits <= 2 * without + scaled(0, 0.5e-3), (with_waits, without)

    # The waits still pend, and a terminal prints again: SIGTERM ends it within a second.
    conn.call("ScreenWrite", id=quiet, text="x")
    signalled = time.monotonic()
    orchestrator.process.send_signal(signal.SIGTERM)
    assert orchestrator.process.wait(10) == 0
    assert time.monotonic() - signalled < 1.0
    waiter.close()
