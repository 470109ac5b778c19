"""Faults: the orchestrator killed or stopped mid-call, programs killed from outside, clients that
vanish, stall or send what does not parse. Each test starts its own orchestrator."""

import json
import os
import re
import signal
import socket
import threading
import time

import pytest

import kelto_python
from orchestrator_fixtures import Orchestrator, kc, orchestrator, wait_for  # noqa: F401
from reliability_support import (FULL, alive, exists, fds, interactive_shell, percentile,
                                 rss_kib, stat_fields)


def job_in_another_group(client, terminal):
    """From the terminal's shell, starts a job in a process group of its own that ignores the
    hang-up. Returns (shell pid, job pid)."""
    client.write(terminal, "echo shell=$$; set -m; (trap '' HUP; exec sleep 311) & echo job=$!\r")
    screen = client.wait_until(terminal, r"job=\d+", 10_000)
    shell_pid = int(re.search(r"shell=(\d+)", screen).group(1))
    job = int(re.search(r"job=(\d+)", screen).group(1))
    wait_for(lambda: stat_fields(job)[3] == str(shell_pid) and "sleep" in
             open(f"/proc/{job}/cmdline", "rb").read().decode(errors="replace"),
             what="the job to run sleep")
    fields = stat_fields(job)
    assert fields[2] != str(shell_pid), "the job must be in a process group of its own"
    assert fields[3] == str(shell_pid), "the job must be in the terminal's session"
    return shell_pid, job


def test_closing_a_terminal_ends_every_process_of_its_session(kc):
    terminal = kc.spawn("jobs", command=interactive_shell())
    _, job = job_in_another_group(kc, terminal)
    kc.close(terminal)
    wait_for(lambda: not exists(job), timeout=5, what="the job to be killed and reaped")


def test_closing_many_terminals_at_once_ends_every_process_of_each_session(kc):
    # Sessions closed together are swept together: one look at the processes serves them all.
    terminals = [kc.spawn(f"jobs-{i}", command=interactive_shell()) for i in range(3)]
    jobs = [job_in_another_group(kc, terminal)[1] for terminal in terminals]
    kc.execute({"type": "ScreenClose", "payload": {"target": "all"}})
    wait_for(lambda: not any(exists(job) for job in jobs), timeout=5,
             what="every job to be killed and reaped")


def test_sigterm_ends_and_reaps_every_process_of_every_session(kc, orchestrator):
    jobs = []
    for name in ("one", "two"):
        terminal = kc.spawn(name, command=interactive_shell())
        jobs.extend(job_in_another_group(kc, terminal))
    assert orchestrator.terminate() == 0
    wait_for(lambda: not any(exists(pid) for pid in jobs), timeout=5,
             what="every process of the sessions to be gone")
    assert sorted(os.listdir(orchestrator.runtime_dir)) in ([], ["keltohub-skill.lock"])


def test_a_program_killed_from_outside_is_reported(kc):
    terminal = kc.spawn("victim", command="echo pid=$$; exec sleep 600")
    pid = int(re.search(r"pid=(\d+)", kc.wait_until(terminal, r"pid=\d+", 10_000)).group(1))
    waiting = []

    def wait():
        try:
            kc.wait_until(terminal, "never appears", 600_000)
        except RuntimeError as error:
            waiting.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    os.kill(pid, signal.SIGKILL)
    waiter.join(10)
    assert waiting == [f"WaitUntil failed: the program of terminal {terminal} exited with code "
                       "137 before the pattern appeared"]
    state = kc.execute({"type": "GetProcessState", "payload": {"id": terminal}})
    assert (state["running"], state["exit_code"]) == (False, 137)


def test_killing_the_orchestrator_fails_every_call_in_flight_at_once(kc, orchestrator):
    terminals = [kc.spawn(f"t{i}", command="exec sleep 600") for i in range(8)]
    errors = [None] * 8
    ended_at = [None] * 8
    started = threading.Barrier(9)

    def caller(index):
        started.wait()
        try:
            if index % 2 == 0:
                kc.wait_until(terminals[index], "never appears", 600_000)
            else:
                while True:
                    kc.read(terminals[index])
        except RuntimeError as error:
            errors[index] = str(error)
            ended_at[index] = time.monotonic()

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    started.wait()
    time.sleep(0.2)  # let the calls be under way: the point is to kill mid-call
    killed_at = time.monotonic()
    orchestrator.kill()
    for thread in threads:
        thread.join(10)
    assert all(error and error.endswith("failed: channel closed") for error in errors), errors
    print(f"\nSIGKILL with 8 calls in flight: all failed within "
          f"{(max(ended_at) - killed_at) * 1000:.1f} ms")
    assert max(ended_at) - killed_at < 1.0


def test_a_vanished_client_frees_its_waits_at_once(kc, orchestrator):
    terminal = kc.spawn("idle", command="exec sleep 600")
    baseline = fds(orchestrator.pid)
    raw = orchestrator.raw()
    for _ in range(50):
        raw.send("Wait", {"timeout_ms": 3_600_000})
        raw.send("WaitUntil", {"id": terminal, "pattern": "never", "timeout_ms": 3_600_000})
    # A connection holds its socket and a pidfd of the process that opened it.
    wait_for(lambda: fds(orchestrator.pid) == baseline + 2, what="the connection to be open")
    raw.close()
    closed_at = time.monotonic()
    wait_for(lambda: fds(orchestrator.pid) == baseline, timeout=5, what="the connection to go")
    assert time.monotonic() - closed_at < 1.0
    assert kc.read(terminal) == ""


def test_lines_that_do_not_parse_get_an_error_reply_when_their_id_is_readable(orchestrator):
    raw = orchestrator.raw()
    head = b'{"req_id":%d,"type":"ScreenWrite","payload":{"id":1,"text":"'
    lines = {
        1: head % 1 + b'a\xff"}}',
        2: head % 2 + b'a\x00b"}}',
        3: head % 3 + b'\\ud800"}}',
        4: b'{"req_id":4,"type":"Wait","payload":{"x":' + b"[" * 130 + b"]" * 130 + b"}}",
        5: b'{"req_id":5,"type":"Wait","payload":{"timeout_ms":184467440737095516155}}',
        # A second id, whatever it holds, fails the request under the first.
        6: b'{"req_id":6,"type":"Wait","payload":{"timeout_ms":0},"req_id":16}',
        7: b'{"req_id":7,"type":"Wait","payload":{"timeout_ms":0},"req_id":"17"}',
        8: b'{"req_id":8,"type":"Wait","payload":{"timeout_ms":0},"req_id":null}',
    }
    for line in lines.values():
        raw.send_line(line)
    replies = {}
    for _ in lines:
        reply = raw.reply()
        replies[reply["req_id"]] = reply
    assert sorted(replies) == sorted(lines)
    assert all(reply["status"] == "error" for reply in replies.values())
    assert replies[1]["error"].startswith("invalid UTF-8 at byte ")
    assert replies[4]["error"].startswith("arrays and objects nested deeper than 127 levels")
    assert replies[5]["error"] == ("invalid type: floating point `184467440737095516160.0`, "
                                   "expected u64")
    assert all(replies[i]["error"] == "duplicate field `req_id`" for i in (6, 7, 8))


def history_terminal(client, lines=10_000):
    """A terminal whose history holds about 70 bytes a line."""
    terminal = client.spawn("history", command=f"yes {'0123456789' * 7} | head -n {lines}; "
                            "echo done; exec sleep 600", max_lines=lines)
    client.wait_until(terminal, "done", 30_000)
    return terminal


def test_a_client_that_never_reads_holds_bounded_memory(kc, orchestrator):
    terminal = history_terminal(kc)
    assert len(kc.read(terminal, history=True)) > 600_000
    baseline = rss_kib(orchestrator.pid)
    stuck = socket.socket(socket.AF_UNIX)
    stuck.connect(str(orchestrator.socket_path))
    request = {"type": "ScreenRead", "payload": {"id": terminal, "history": True}}
    stuck.sendall(b"".join(json.dumps(dict(request, req_id=i)).encode() + b"\n"
                           for i in range(500)))
    # Meanwhile another client is served as usual.
    latencies, peak = [], 0
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        started = time.monotonic()
        kc.read(terminal)
        latencies.append(time.monotonic() - started)
        peak = max(peak, rss_kib(orchestrator.pid))
    # Unread replies are capped at 64 MiB queued plus 64 MiB being written: 500 replies of
    # 700 KB (350 MB) would have been built without the cap.
    print(f"\n500 unread history reads: RSS {baseline // 1024} -> peak {peak // 1024} MiB; "
          f"another client's reads p50 {percentile(latencies, 0.5) * 1e3:.2f} ms, "
          f"p99 {percentile(latencies, 0.99) * 1e3:.2f} ms")
    assert peak - baseline < 220 * 1024, (baseline, peak)
    assert percentile(latencies, 0.99) < 0.5
    stuck.close()


def test_a_slow_reader_of_a_flooding_session_holds_bounded_memory(kc, orchestrator):
    flood = kc.spawn("flood", command="exec yes 0123456789012345678901234567890123456789",
                     max_lines=1000)
    quiet = kc.spawn("quiet", command="echo quiet; exec sleep 600")
    kc.wait_until(quiet, "quiet", 10_000)
    baseline = rss_kib(orchestrator.pid)
    slow = orchestrator.raw()
    for _ in range(200):
        slow.send("ScreenRead", {"id": flood, "history": True})
    latencies, peak, replies = [], 0, 0
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        assert slow.reply()["status"] == "success"
        replies += 1
        started = time.monotonic()
        assert kc.read(quiet) == "quiet"
        latencies.append(time.monotonic() - started)
        peak = max(peak, rss_kib(orchestrator.pid))
        time.sleep(0.02)  # the slow reader's pace: the point of the test
    print(f"\nslow reader of a flooding session: {replies} replies read, RSS {baseline // 1024} "
          f"-> peak {peak // 1024} MiB, another client's reads p50 "
          f"{percentile(latencies, 0.5) * 1e3:.1f} ms, p99 {percentile(latencies, 0.99) * 1e3:.1f} ms")
    assert peak - baseline < 64 * 1024
    # The flood competes for the event loop (and on a busy machine for the processor): calls of
    # others stay well under a second rather than waiting for the flood to end.
    assert percentile(latencies, 0.5) < 0.25
    assert percentile(latencies, 0.99) < 2.0
    slow.close()
    kc.close(flood)


@pytest.mark.skipif(not FULL, reason="takes over a minute; runs with KELTO_TEST_SCALE=full")
def test_a_stuck_client_is_cut_off_after_a_minute(kc, orchestrator):
    terminal = history_terminal(kc)
    baseline = fds(orchestrator.pid)
    stuck = socket.socket(socket.AF_UNIX)
    stuck.connect(str(orchestrator.socket_path))
    request = {"type": "ScreenRead", "payload": {"id": terminal, "history": True}}
    stuck.sendall(b"".join(json.dumps(dict(request, req_id=i)).encode() + b"\n"
                           for i in range(300)))
    started = time.monotonic()
    # A connection holds its socket and a pidfd of the process that opened it.
    wait_for(lambda: fds(orchestrator.pid) == baseline + 2, what="the connection to be open")
    wait_for(lambda: fds(orchestrator.pid) == baseline, timeout=120,
             what="the stuck client to be cut off")
    print(f"\nstuck client cut off after {time.monotonic() - started:.1f} s")
    assert 59 < time.monotonic() - started < 75
    stuck.close()


def peak_rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def test_a_large_request_neither_stalls_others_nor_swells_memory(kc, orchestrator):
    terminal = kc.spawn("idle", command="echo ready; exec sleep 600")
    kc.wait_until(terminal, "ready", 10_000)
    # 6 MB of small numbers in a member no command has: a tree of them would take some 30 times
    # the line's size.
    line = (b'{"req_id":7,"type":"Wait","payload":{"timeout_ms":0,"junk":['
            + b"0," * 3_000_000 + b'0]},"more":[' + b"[1]," * 500_000 + b"[1]]}")
    peak_before = peak_rss_kib(orchestrator.pid)
    raw = orchestrator.raw()
    latencies = []
    done = threading.Event()

    def keep_reading():
        while not done.is_set():
            started = time.monotonic()
            kc.read(terminal)
            latencies.append(time.monotonic() - started)

    reader = threading.Thread(target=keep_reading)
    reader.start()
    try:
        for _ in range(3):
            raw.send_line(line)
            assert raw.reply()["status"] == "success"
    finally:
        done.set()
        reader.join(10)
    growth = peak_rss_kib(orchestrator.pid) - peak_before
    print(f"\n{len(line) / 1e6:.1f} MB request line x3: peak RSS +{growth / 1024:.1f} MiB, "
          f"another client's slowest read {max(latencies) * 1e3:.1f} ms")
    assert growth < 4 * len(line) // 1024, (growth, len(line))
    assert max(latencies) < 0.25, max(latencies)
