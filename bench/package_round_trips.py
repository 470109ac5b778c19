"""Round trips through a shell: the `kelto` package against pexpect and tmux, side by side.

200 `run` round trips (a command, its output and exit code) and 200 write+expect round trips
(type a line, wait for its answer), with bash --norc, for each contender in one run. Prints the
median and mean per round trip, the ratio to pexpect (delaybeforesend=None), and the CPU this
process used per second while a contender waited 1 s for output.

Usage: PYTHONPATH=build/release/kelto-python python bench/package_round_trips.py [N]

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
    rows = {}
    for name, make in contenders:
        run, expect, idle, close = make()
        timed(run, 10), timed(expect, 10)  # warm up
        runs, expects = timed(run), timed(expect)
        cpu = time.process_time()
        idle_wall = timed(lambda _: idle(), 1)[0]
        rows[name] = (runs, expects, (time.process_time() - cpu) / idle_wall)
        close()
    base_run = statistics.median(rows["pexpect"][0])
    base_expect = statistics.median(rows["pexpect"][1])
    print(f"{N} round trips each, bash --norc; medians in ms (mean), ratio to pexpect\n")
    print(f"| contender | run | ratio | write+expect | ratio | CPU while waiting |")
    print(f"|---|---|---|---|---|---|")
    for name, (runs, expects, cpu) in rows.items():
        print(f"| {name} | {statistics.median(runs) * 1e3:.2f} ({statistics.mean(runs) * 1e3:.2f}) "
              f"| {statistics.median(runs) / base_run:.2f} "
              f"| {statistics.median(expects) * 1e3:.2f} ({statistics.mean(expects) * 1e3:.2f}) "
              f"| {statistics.median(expects) / base_expect:.2f} | {cpu * 100:.1f}% |")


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
