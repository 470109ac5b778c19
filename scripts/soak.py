#!/usr/bin/env python3
"""Soak: several clients mixing every command against one orchestrator for a set time, checking
every reply, then the figures: calls, failures, latency, and the orchestrator's memory,
descriptors and children before and after.

    make soak                      # 10 minutes
    SOAK_SECONDS=60 make soak      # or: scripts/soak.py --seconds 60 --clients 4 --threads 2
"""

import argparse
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

WORKER = r'''
import json, random, re, sys, threading, time
import kelto_python

seconds, threads, tag = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
kc = kelto_python.KeltoClient()
deadline = time.monotonic() + seconds
counts, failures, latencies = {}, [], []
lock = threading.Lock()


def timed(name, call, *args, **kwargs):
    started = time.perf_counter()
    try:
        result = call(*args, **kwargs)
    except RuntimeError as error:
        raise RuntimeError(f"{name}{args[1:2]}: {error}") from None
    with lock:
        latencies.append(time.perf_counter() - started)
        counts[name] = counts.get(name, 0) + 1
    return result


def check(condition, what):
    if not condition:
        with lock:
            failures.append(what)


def session(worker):
    marker = f"soak-{tag}-{worker}-{random.randrange(1 << 30)}"
    t = timed("spawn", kc.spawn, marker, command="exec sh -i", env={"PS1": "soak> "},
              max_lines=2000)
    try:
        steps(t, marker)
    finally:
        timed("close", kc.close, t)


def steps(t, marker):
    timed("wait_until", kc.wait_until, t, "(?m)^soak> ?$", 10_000)
    for n in range(random.randrange(5, 30)):
        line = f"{marker}-{n}"
        timed("write", kc.write, t, f"echo {line}; echo value={n}\r")
        # Not anchored at the line's start: typed ahead, the command may come before the prompt.
        screen = timed("wait_until", kc.wait_until, t, f"(?m){line}$", 10_000)
        check(line in screen, f"wait_until screen lacks {line}")
        check(line in timed("read", kc.read, t, history=True), f"history lacks {line}")
        diff = timed("screen_diff", kc.screen_diff, t)
        check(isinstance(diff, str), "screen_diff")
        records = timed("extract", kc.extract, t, r"value=(?P<v>\d+)", True)
        check(any(r["v"] == str(n) for r in records), f"extract lacks value={n}")
        state = timed("state", kc.execute, {"type": "GetProcessState", "payload": {"id": t}})
        check(state["id"] == t and state["running"] is True, "GetProcessState")
        match = timed("match_all", kc.execute, {"type": "MatchAll",
                                                "payload": {"pattern": re.escape(marker)}})
        check(any(m["id"] == t and m["matched"] for m in match["matches"]), "MatchAll")
        batch = timed("batch", kc.batch, [{"type": "ScreenRead", "payload": {"id": t}},
                                          {"type": "List", "payload": {}}],
                      parallel=bool(n % 2))
        check(marker in batch["sub_results"][0]["content"]
              and marker in batch["sub_results"][1]["content"], "batch")
        if n % 7 == 0:
            stable = timed("wait_until_stable", kc.wait_until_stable, t, 50, 10_000)
            check(line in stable, "wait_until_stable")
            info = timed("get_info", kc.get_info)
            check(info["version"], "get_info")
        if time.monotonic() > deadline:
            break


def run(worker):
    while time.monotonic() < deadline:
        try:
            session(worker)
        except RuntimeError as error:
            with lock:
                failures.append(str(error))


workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print(json.dumps({"counts": counts, "failures": failures[:20], "failure_count": len(failures),
                  "latencies": sorted(latencies)}))
'''


def proc_status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def zombies_of(pid):
    found = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                text = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            found += fields[0] == "Z" and int(fields[1]) == pid
    return found


def snapshot(pid):
    return {"rss_kib": proc_status(pid, "VmRSS"), "peak_rss_kib": proc_status(pid, "VmHWM"),
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "zombies": zombies_of(pid)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 600)))
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--kelto", default=str(ROOT / "target" / "release" / "kelto"))
    args = parser.parse_args()

    runtime_dir = tempfile.mkdtemp(prefix="kelto-soak-")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir)
    orchestrator = subprocess.Popen([args.kelto, "--headless", "--no-takeover"], env=env,
                                    stderr=subprocess.PIPE)
    socket_path = pathlib.Path(runtime_dir) / "keltohub-skill"
    while not socket_path.exists():
        if orchestrator.poll() is not None:
            sys.exit("kelto exited at start: " + orchestrator.stderr.read().decode())
        time.sleep(0.01)
    before = snapshot(orchestrator.pid)
    started = time.monotonic()
    clients = [subprocess.Popen([sys.executable, "-c", WORKER, str(args.seconds),
                                 str(args.threads), f"c{i}"], env=env, stdout=subprocess.PIPE)
               for i in range(args.clients)]
    outcomes = []
    for client in clients:
        out, _ = client.communicate()
        outcomes.append(json.loads(out) if client.returncode == 0 else
                        {"counts": {}, "failures": [f"client exited {client.returncode}"],
                         "failure_count": 1, "latencies": []})
    elapsed = time.monotonic() - started
    time.sleep(1)  # let the last closes' kills land
    after = snapshot(orchestrator.pid)
    orchestrator.send_signal(signal.SIGTERM)
    status = orchestrator.wait(30)
    stderr = orchestrator.stderr.read().decode()

    counts = {}
    for outcome in outcomes:
        for name, n in outcome["counts"].items():
            counts[name] = counts.get(name, 0) + n
    latencies = sorted(x for outcome in outcomes for x in outcome["latencies"])
    failures = sum(outcome["failure_count"] for outcome in outcomes)
    total = sum(counts.values())
    pick = lambda q: latencies[min(len(latencies) - 1, int(len(latencies) * q))] * 1e6 if latencies else 0
    print(f"soak: {args.clients} clients x {args.threads} threads for {elapsed:.0f} s")
    print(f"calls: {total} ({total / elapsed:.0f}/s), failed or wrong: {failures}")
    print("by command: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print(f"latency: p50 {pick(0.5):.0f} us, p99 {pick(0.99):.0f} us, max {pick(1.0):.0f} us")
    print(f"orchestrator: RSS {before['rss_kib'] // 1024} -> {after['rss_kib'] // 1024} MiB "
          f"(peak {after['peak_rss_kib'] // 1024} MiB), fds {before['fds']} -> {after['fds']}, "
          f"zombies {after['zombies']}; SIGTERM exit {status}, stderr {len(stderr)} bytes")
    for outcome in outcomes:
        for failure in outcome["failures"]:
            print("  failure:", failure)
    ok = failures == 0 and status == 0 and not stderr and after["zombies"] == 0 \
        and after["fds"] == before["fds"]
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
