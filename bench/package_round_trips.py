"""Round trips through a shell: the `kelto` package against pexpect and tmux, side by side.

In each of 5 rounds, 200 `run` round trips (a command, its output and exit code) and 200
write+expect round trips (type a line, wait for its answer), with bash --norc, for each
contender, the first contender rotating from round to round. Prints the median per round trip,
the ratio to pexpect (delaybeforesend=None) taken within each round, and the CPU this process
used per second while a contender waited 1 s for output.

Usage: PYTHONPATH=build/release/kelto-python python bench/package_round_trips.py [N [ROUNDS]]

The orchestrator is the one the client finds and starts, in a runtime directory of the
benchmark's own (so an orchestrator already running for the user is not the one measured); it
is stopped at the end.
"""

import os
import pathlib
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid

RUNTIME_DIR = tempfile.mkdtemp(prefix="kelto-bench-")
os.environ["XDG_RUNTIME_DIR"] = RUNTIME_DIR

import kelto
import pexpect

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PS1 = "PROMPT> "


def timed(step, n=N):
    samples = []
    for i in range(n):
        started = time.perf_counter()
        step(i)
        samples.append(time.perf_counter() - started)
    return samples


def kelto_contender():
    term = kelto.spawn("bash --norc", env={"PS1": PS1})
    term.expect(r"PROMPT> ?$")

    def run(i):
        assert term.run(f"echo {i}").output == str(i)

    def expect(i):
        term.write(f"echo x{i}y\r")
        term.expect(rf"^x{i}y$")

    def idle():
        term.write("sleep 1; echo idle-done\r")
        term.expect("^idle-done$")

    return run, expect, idle, term.close


def pexpect_contender():
    child = pexpect.spawn("bash", ["--norc"], env=dict(os.environ, PS1=PS1), encoding="utf-8")
    child.delaybeforesend = None
    child.expect_exact(PS1)

    def run(i):
        child.sendline(f"echo {i}; echo rc=$?")
        child.expect(r"rc=(\d+)\r\n")
        child.expect_exact(PS1)

    def expect(i):
        child.sendline(f"echo x{i}y")
        child.expect(rf"[\r\n]x{i}y\r\n")

    def idle():
        child.sendline("sleep 1; echo idle-done")
        child.expect("[\r\n]idle-done")

    return run, expect, idle, lambda: child.close(force=True)


def tmux_contender():
    socket_name = "kbench-" + uuid.uuid4().hex[:8]
    tmux = ["tmux", "-L", socket_name]
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24", "-s", "b",
                           f"env PS1='{PS1}' bash --norc"], check=True)

    def screen():
        return subprocess.run(tmux + ["capture-pane", "-p", "-t", "b"], capture_output=True,
                              text=True).stdout

    def wait_line(line):
        while line not in screen().splitlines():
            time.sleep(0.001)

    def run(i):
        subprocess.run(tmux + ["send-keys", "-t", "b", f"clear; echo r{i}z; echo rc=$?", "Enter"])
        wait_line("rc=0")
        wait_line(f"r{i}z")

    def expect(i):
        subprocess.run(tmux + ["send-keys", "-t", "b", f"clear; echo x{i}y", "Enter"])
        wait_line(f"x{i}y")

    def idle():
        subprocess.run(tmux + ["send-keys", "-t", "b", "clear; sleep 1; echo idle-done", "Enter"])
        wait_line("idle-done")

    return run, expect, idle, lambda: subprocess.run(tmux + ["kill-server"])


def main():
    contenders = [("kelto", kelto_contender), ("pexpect", pexpect_contender)]
    if shutil.which("tmux"):
        contenders.append(("tmux+subprocess", tmux_contender))
    made = {name: make() for name, make in contenders}
    for run, expect, _, _ in made.values():
        timed(run, 10), timed(expect, 10)  # warm up
    # Each round runs every contender once, the first one rotating, so that a busy moment of
    # the machine falls on all of them; ratios are taken within a round.
    medians = {name: ([], []) for name in made}
    for round_ in range(ROUNDS):
        names = list(made)
        names = names[round_ % len(names):] + names[:round_ % len(names)]
        for name in names:
            run, expect, _, _ = made[name]
            medians[name][0].append(statistics.median(timed(run)))
            medians[name][1].append(statistics.median(timed(expect)))
    cpu_shares = {}
    for name, (_, _, idle, close) in made.items():
        cpu = time.process_time()
        idle_wall = timed(lambda _: idle(), 1)[0]
        cpu_shares[name] = (time.process_time() - cpu) / idle_wall
        close()

    def ratios(name, which):
        return [mine / base for mine, base in zip(medians[name][which], medians["pexpect"][which])]

    def spread(values, scale=1.0, digits=2):
        ordered = sorted(v * scale for v in values)
        return (f"{statistics.median(ordered):.{digits}f} "
                f"[{ordered[0]:.{digits}f}–{ordered[-1]:.{digits}f}]")

    print(f"{ROUNDS} rounds of {N} round trips each, bash --norc; per contender the median of its "
          f"round medians in ms, and the ratio to pexpect taken per round; [lowest–highest "
          f"round]\n")
    print("| contender | run ms | run ratio | write+expect ms | write+expect ratio "
          "| CPU while waiting |")
    print("|---|---|---|---|---|---|")
    for name in made:
        print(f"| {name} | {spread(medians[name][0], 1e3)} | {spread(ratios(name, 0))} "
              f"| {spread(medians[name][1], 1e3)} | {spread(ratios(name, 1))} "
              f"| {cpu_shares[name] * 100:.1f}% |")


def stop_orchestrator():
    path = pathlib.Path(RUNTIME_DIR, "keltohub-skill")
    if not path.exists():
        return
    with socket.socket(socket.AF_UNIX) as probe:
        probe.connect(str(path))
        pid = struct.unpack("3i", probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
    os.kill(pid, signal.SIGTERM)


if __name__ == "__main__":
    try:
        main()
    finally:
        stop_orchestrator()
        shutil.rmtree(RUNTIME_DIR, ignore_errors=True)
