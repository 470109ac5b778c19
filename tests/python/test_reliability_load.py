"""Load and leaks: many threads and clients at once, every reply checked against its own request
by content; thousands of terminals and clients made and dropped. The short sizes run by default;
KELTO_TEST_SCALE=full runs the sizes in docs/reliability.md and prints the figures."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import kelto_python
from orchestrator_fixtures import kc, orchestrator, wait_for  # noqa: F401
from reliability_support import fds, percentile, rss_kib, scaled, threads, zombie_children

CALLS = scaled(10_000, 300)

# One client, `threads` threads, each with its own terminal showing its own marker: a reply that
# went to the wrong caller shows the wrong marker.
CLIENT_SCRIPT = textwrap.dedent("""
    import json, sys, threading, time
    import kelto_python

    tag, thread_count, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    kc = kelto_python.KeltoClient()
    terminals = []
    for i in range(thread_count):
        marker = f"marker-{tag}-{i}"
        terminal = kc.spawn(marker, command=f"echo {marker}; exec sleep 600")
        kc.wait_until(terminal, marker, 10_000)
        terminals.append((terminal, marker))
    latencies = [[] for _ in range(thread_count)]
    wrong = [0] * thread_count

    def run(index):
        terminal, marker = terminals[index]
        for n in range(calls):
            started = time.perf_counter()
            if n % 2:
                ok = kc.read(terminal) == marker
            else:
                result = kc.execute({"type": "GetProcessState", "payload": {"id": terminal}})
                ok = result["id"] == terminal and result["running"] is True
            latencies[index].append(time.perf_counter() - started)
            wrong[index] += not ok

    workers = [threading.Thread(target=run, args=(i,)) for i in range(thread_count)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for terminal, _ in terminals:
        kc.close(terminal)
    print(json.dumps({"calls": sum(map(len, latencies)), "wrong": sum(wrong),
                      "latencies": [x for each in latencies for x in each]}))
""")


def run_clients(clients, thread_count, calls):
    processes = [subprocess.Popen([sys.executable, "-c", CLIENT_SCRIPT, f"c{i}",
                                   str(thread_count), str(calls)], stdout=subprocess.PIPE)
                 for i in range(clients)]
    outcomes = []
    for process in processes:
        out, _ = process.communicate(timeout=1800)
        assert process.returncode == 0
        outcomes.append(json.loads(out))
    return outcomes


def report(name, outcomes, rss_before, rss_after, elapsed):
    latencies = [x for outcome in outcomes for x in outcome["latencies"]]
    print(f"\n{name}: {len(latencies)} calls in {elapsed:.1f} s, wrong "
          f"{sum(o['wrong'] for o in outcomes)}, p50 {percentile(latencies, 0.5) * 1e6:.0f} us, "
          f"p99 {percentile(latencies, 0.99) * 1e6:.0f} us, orchestrator RSS "
          f"{rss_before // 1024} -> {rss_after // 1024} MiB")


def test_threads_and_clients_get_their_own_replies(orchestrator):
    for name, clients, thread_count in (("8 threads, 1 client", 1, 8),
                                        ("4 clients x 4 threads", 4, 4)):
        rss_before = rss_kib(orchestrator.pid)
        started = time.monotonic()
        outcomes = run_clients(clients, thread_count, CALLS)
        report(name, outcomes, rss_before, rss_kib(orchestrator.pid), time.monotonic() - started)
        assert [o["calls"] for o in outcomes] == [thread_count * CALLS] * clients
        assert sum(o["wrong"] for o in outcomes) == 0


def settled(measure, expected, slack=0):
    """Waits until `measure()` comes back to `expected` (within `slack`); returns the last value."""
    last = []

    def close_enough():
        last[:] = [measure()]
        return last[0] <= expected + slack

    try:
        wait_for(close_enough, timeout=10)
    except AssertionError:
        pass
    return last[0]


def test_spawn_close_cycles_leave_nothing_behind(kc, orchestrator):
    def cycle():
        terminal = kc.spawn("cycle", command="echo hi; exec sleep 600")
        kc.wait_until(terminal, "hi", 10_000)
        kc.close(terminal)

    for _ in range(20):  # warm up the allocator and the event loop
        cycle()
    fds_before, rss_before = fds(orchestrator.pid), rss_kib(orchestrator.pid)
    cycles = scaled(1_000, 100)
    for _ in range(cycles):
        cycle()
    assert zombie_children(orchestrator.pid) == []
    assert settled(lambda: fds(orchestrator.pid), fds_before) == fds_before
    rss_after = rss_kib(orchestrator.pid)
    print(f"\n{cycles} spawn/close cycles: fds {fds_before} -> {fds(orchestrator.pid)}, "
          f"RSS {rss_before} -> {rss_after} KiB")
    assert rss_after - rss_before < 8 * 1024


def test_idle_terminals_hold_no_screen_cells(kc, orchestrator):
    """A terminal whose program has printed nothing costs a few KiB of the orchestrator's memory
    however it is looked at: its emulator, some 70 KiB of cells at 80x24, is made at the first
    output."""
    first = kc.spawn("warm-up", command="cat")  # the orchestrator's own first use
    kc.read(first)
    kc.screen_diff(first)
    count = 200
    before = rss_kib(orchestrator.pid)
    terminals = [kc.spawn(f"idle-{i}", command="cat") for i in range(count)]
    for terminal in terminals:
        assert kc.read(terminal) == ""
        kc.screen_diff(terminal)
    listed = json.loads(kc.execute({"type": "List", "payload": {}})["content"])
    assert {(t["cursor_row"], t["cursor_col"], t["application_keypad"]) for t in listed} == \
        {(0, 0, False)}
    per_terminal = (rss_kib(orchestrator.pid) - before) / count
    for terminal in [first, *terminals]:
        kc.close(terminal)
    print(f"\n{count} idle terminals: {per_terminal:.1f} KiB each")
    assert per_terminal < 40


def test_client_constructions_leave_nothing_behind(orchestrator):
    me = os.getpid()

    def construct():
        client = kelto_python.KeltoClient()
        client.get_info()
        del client

    for _ in range(20):
        construct()
    fds_before, threads_before, rss_before = fds(me), threads(me), rss_kib(me)
    rounds = scaled(1_000, 100)
    for _ in range(rounds):
        construct()
    assert settled(lambda: fds(me), fds_before) == fds_before
    assert settled(lambda: threads(me), threads_before) == threads_before
    rss_after = rss_kib(me)
    print(f"\n{rounds} clients: fds {fds_before} -> {fds(me)}, threads {threads_before} -> "
          f"{threads(me)}, RSS {rss_before} -> {rss_after} KiB")
    assert rss_after - rss_before < 8 * 1024
