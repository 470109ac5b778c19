#!/usr/bin/env python3
"""Runs the hostile clients of docs/reliability.md ("The memory budget") at their full sizes, each
against a fresh orchestrator with its default budget and a 6 GiB address-space cap, and prints
per case: the orchestrator's peak RSS against the budget plus 64 MiB, another client's
`ScreenRead` of a small terminal meanwhile (p50, p99, max), and how long SIGTERM then takes.

    PYTHONPATH=build/release/kelto-python .venv/bin/python scripts/reliability_probe.py [case...]

The orchestrator is $KELTO_BIN, else target/release/kelto.
"""

import json
import os
import pathlib
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUDGET_MIB = 1024  # the default of --max-memory-mb
ADDRESS_SPACE = 6 << 30


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def request(req_id, type_, **payload):
    return json.dumps({"req_id": req_id, "type": type_, "payload": payload}).encode() + b"\n"


class Run:
    """One orchestrator in a runtime directory of its own, a client of it, and the watch: RSS
    sampled every 5 ms and another client's reads of a quiet terminal, timed."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kelto-probe-")
        os.environ["XDG_RUNTIME_DIR"] = self.dir.name
        binary = os.environ.get("KELTO_BIN", str(ROOT / "target" / "release" / "kelto"))
        self.process = subprocess.Popen(
            [binary, "--headless", "--no-takeover"], stdin=subprocess.DEVNULL,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                  (ADDRESS_SPACE, ADDRESS_SPACE)))
        self.socket_path = pathlib.Path(self.dir.name) / "keltohub-skill"
        deadline = time.monotonic() + 10
        while not self.socket_path.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        import kelto_python
        self.client = kelto_python.KeltoClient()
        self.watcher = kelto_python.KeltoClient()
        self.quiet = self.client.spawn("quiet", command="echo quiet; exec sleep 600")
        self.client.wait_until(self.quiet, "quiet", 10_000)
        self.sockets = []

    def connect(self):
        connection = socket.socket(socket.AF_UNIX)
        connection.connect(str(self.socket_path))
        self.sockets.append(connection)
        return connection

    def send_in_background(self, connection, data):
        def send():
            try:
                connection.sendall(data)
            except OSError:
                pass
        threading.Thread(target=send, daemon=True).start()

    def history_terminal(self, lines):
        terminal = self.client.spawn("history", command=f"yes {'0123456789' * 7} | head -n "
                                     f"{lines}; echo done; exec sleep 600", max_lines=lines)
        self.client.wait_until(terminal, "done", 120_000)
        return terminal

    def watch(self, seconds, during=None):
        """Watches for `seconds` (or while `during()` runs, if given); returns the figures."""
        latencies, peak = [], [rss_mib(self.process.pid)]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_mib(self.process.pid))
                time.sleep(0.005)

        def read():
            while not done.is_set():
                started = time.monotonic()
                self.watcher.read(self.quiet)
                latencies.append(time.monotonic() - started)
                time.sleep(0.002)

        threads = [threading.Thread(target=sample), threading.Thread(target=read)]
        for thread in threads:
            thread.start()
        if during:
            during()
        else:
            time.sleep(seconds)
        done.set()
        for thread in threads:
            thread.join(60)
        return peak[0], latencies

    def finish(self):
        for connection in self.sockets:
            connection.close()
        del self.client, self.watcher
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = "killed"
        took = time.monotonic() - started
        self.dir.cleanup()
        return status, took


def suspending_batches(run):
    history = run.history_terminal(250_000)  # 17.6 MB
    batch = {"commands": [{"type": "Wait", "payload": {"timeout_ms": 6000}},
                          {"type": "ScreenRead", "payload": {"id": history, "history": True}}]}
    run.send_in_background(run.connect(), b"".join(request(i, "Batch", **batch)
                                                   for i in range(3000)))
    return run.watch(10)


def wake_keys(run):
    hog = run.connect()
    key = "k" * (20 << 20)
    for i in range(40):
        hog.sendall(request(i, "ScreenControl", id=0, action=f"changes:wake;{i}{key}"))
    reader = hog.makefile("rb")
    errors = sum(json.loads(reader.readline())["status"] == "error" for _ in range(40))
    hog.close()
    run.sockets.remove(hog)
    peak, latencies = run.watch(2)
    return peak, latencies, f"{errors} of 40 refused; RSS after the client left " \
        f"{rss_mib(run.process.pid):.0f} MiB"


def writes_in_flight(run):
    idle = run.client.spawn("idle", command="exec sleep 600")
    line = request(1, "ScreenWrite", id=idle, text="x" * (20 << 20))
    run.send_in_background(run.connect(), line * 60)
    return run.watch(8)


def connections_that_never_read(run):
    history = run.history_terminal(250_000)
    for _ in range(30):
        run.send_in_background(run.connect(), b"".join(
            request(i, "ScreenRead", id=history, history=True) for i in range(200)))
    return run.watch(10)


def huge_key_action(run):
    line = request(7, "ScreenControl", id=4_000_000, action="key:" + "a " * 30_000_000 + "a")
    raw = run.connect()
    reader = raw.makefile("rb")
    reply = {}

    def send():
        raw.sendall(line)
        reply.update(json.loads(reader.readline()))
    peak, latencies = run.watch(0, during=send)
    return peak, latencies, reply.get("error", "")[:60]


def batch_of_waits(run):
    commands = [{"type": "Wait", "payload": {"timeout_ms": 0}}] * 100_000
    raw = run.connect()
    reader = raw.makefile("rb")
    line = request(1, "Batch", commands=commands)

    def send():
        for _ in range(5):
            raw.sendall(line)
            assert len(json.loads(reader.readline())["sub_results"]) == 100_000
    return run.watch(0, during=send)


CASES = {
    "suspending_batches": ("3,000 Batch [Wait 6 s, ScreenRead of a 17.6 MB history], never read",
                           suspending_batches),
    "wake_keys": ("40 wake keys of 20 MiB, then the client leaves", wake_keys),
    "writes_in_flight": ("60 ScreenWrite of 20 MiB to `sleep 600`", writes_in_flight),
    "connections": ("30 connections x 200 reads of a 17.6 MB history, never read",
                    connections_that_never_read),
    "huge_key_action": ("a 60 MB `key:a a a ...` for a terminal that does not exist",
                        huge_key_action),
    "batch_of_waits": ("5 x a 4.8 MB Batch of 100k Wait(0)", batch_of_waits),
}


def main(names):
    print(f"| Case | Peak RSS (bound {BUDGET_MIB + 64} MiB) | Another client's ScreenRead "
          f"p50 / p99 / max | SIGTERM | Note |")
    print("|---|---|---|---|---|")
    for name in names or CASES:
        title, case = CASES[name]
        run = Run()
        outcome = case(run)
        peak, latencies = outcome[0], outcome[1]
        note = outcome[2] if len(outcome) > 2 else ""
        status, took = run.finish()
        print(f"| {title} | {peak:.0f} MiB | {percentile(latencies, 0.5) * 1e3:.2f} / "
              f"{percentile(latencies, 0.99) * 1e3:.1f} / {max(latencies) * 1e3:.0f} ms "
              f"({len(latencies)} reads) | status {status} in {took * 1e3:.0f} ms | {note} |",
              flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
