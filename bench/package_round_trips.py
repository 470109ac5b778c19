"""Round trips through a shell: the `kelto` package against pexpect, its own module and tmux.

Cases, each with bash --norc and PS1 "PROMPT> ":

- prompt: type `echo x<i>y` and wait for the next prompt. kelto in one request,
  `write(..., expect=...)`; pexpect `sendline` then `expect_exact` of the prompt; and the
  module's `KeltoClient` on a terminal of its own, `write` then `wait_until`.
- true: `run("true")` and its exit code; pexpect types `true; echo RC=$?`, reads the code and
  waits for the prompt.
- seq: `seq 1 200000` until the shell is back at its prompt; pexpect with `maxread=65536`, and
  beside it with a 4 KiB search window too.
- line: type `echo x<i>y` and wait for the line `x<i>y` itself.
- echo: `run("echo <i>")` and its output.

The package's bash writes prompt marks (its prompt command and PS0), the plain bash of pexpect
and `KeltoClient` does not; the same pexpect and `KeltoClient` on a bash set up with the
package's marks run beside them ("marked bash"), and the targets are also given against those.

In each of ROUNDS rounds every case runs N round trips per contender (seq fewer, each takes
tens of ms), in ten slices that take turns between the contenders, the first contender rotating
from round to round, so that a busy moment of the machine falls on all of them. Prints per case
the median per round trip and the ratio to pexpect (delaybeforesend=None) taken within each
round, the targets with the measured ratios, the same against the marked bash, and the CPU
this process used per second while a contender waited 1 s for output.

Usage: PYTHONPATH=build/release/kelto-python python bench/package_round_trips.py [N [ROUNDS]]

The orchestrator is the one the client finds and starts, in a runtime directory of the
benchmark's own (so an orchestrator already running for the user is not the one measured); it
is stopped at the end.
"""

import itertools
import os
import pathlib
import platform
import re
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
import kelto_python
import pexpect
from kelto._launch import _BASH_MARKS  # the prompt marks the package sets bash up with

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SEQ_N = max(3, N // 40)
SLICES = 10
PS1 = "PROMPT> "
PROMPT = r"^PROMPT> ?$"

# (key, heading, round trips per round)
CASES = [
    ("prompt", "write + expect of the next prompt", N),
    ("true", '`run("true")` with its exit code', N),
    ("seq", "`seq 1 200000` until the prompt is back", SEQ_N),
    ("line", "write + expect of the answer's line", N),
    ("echo", '`run("echo <i>")` with its output', N),
]

# (case, contender, baseline, the contender's time over the baseline's at most)
TARGETS = [
    ("prompt", "kelto", "pexpect", 1.0),
    ("true", "kelto", "pexpect", 1.0),
    ("seq", "kelto", "pexpect", 1.0),
    ("prompt", "kelto", "KeltoClient", 1.3),
]

# The package's bash writes prompt marks, the baselines' plain bash does not: the same
# comparisons with the baselines driving a bash set up as the package sets it up.
MARKED = ", marked bash"
LIKE_FOR_LIKE = [(key, name, baseline + MARKED, most) for key, name, baseline, most in TARGETS]

# Where a line of pexpect's output starts: after a line feed, a carriage return, or in a bash
# with prompt marks after the mark that starts a command's output.
BOL = r"[\r\n\x07]"

# Every round trip of the run gets a number of its own, so that no answer looks like an earlier
# one still on a screen.
TOKENS = itertools.count()


def timed(step, n):
    samples = []
    for _ in range(n):
        i = next(TOKENS)
        started = time.perf_counter()
        step(i)
        samples.append(time.perf_counter() - started)
    return samples


class Contender:
    def __init__(self, steps, idle, close, settle=lambda key: None):
        self.steps = steps    # case key -> one round trip
        self.idle = idle      # waits 1 s for output
        self.close = close
        self.settle = settle  # after a batch of a case, untimed: leaves nothing pending


def kelto_contender():
    term = kelto.spawn("bash --norc", env={"PS1": PS1})
    term.expect(PROMPT)

    def prompt(i):
        found = term.write(f"echo x{i}y\r", expect=PROMPT)
        assert f"\nx{i}y\n" in found.string[found.pos:found.start()], found

    def true(i):
        assert term.run("true").exit_code == 0

    def seq(i):
        done = term.run("seq 1 200000")
        assert done.exit_code == 0 and done.output.endswith("\n200000"), done

    def line(i):
        term.write(f"echo x{i}y\r")
        term.expect(rf"^x{i}y$")

    def echo(i):
        assert term.run(f"echo {i}").output == str(i)

    def idle():
        term.write("sleep 1; echo idle-done\r", expect="^idle-done$")

    # `line` returns before the prompt is back; `run` right after it would be typed ahead of
    # the prompt, which is not what this benchmark measures.
    def settle(key):
        if key == "line":
            term.expect(PROMPT)

    return Contender(dict(prompt=prompt, true=true, seq=seq, line=line, echo=echo), idle,
                     term.close, settle)


def pexpect_contender(marks=None):
    def bash(**options):
        child = pexpect.spawn("bash", ["--norc"], env=dict(os.environ, PS1=PS1, **(marks or {})),
                              encoding="utf-8", **options)
        child.delaybeforesend = None
        child.expect_exact(PS1)
        return child

    child = bash()
    big = bash(maxread=65536)  # as a user who expects a large output sets it up

    def prompt(i):
        child.sendline(f"echo x{i}y")
        child.expect_exact(PS1)
        # bash turns bracketed paste off before the command runs: its answer follows "\r"
        assert re.search(rf"{BOL}x{i}y\r\n", child.before), child.before

    def true(i):
        child.sendline("true; echo RC=$?")
        child.expect(r"RC=(\d+)")
        assert int(child.match.group(1)) == 0
        child.expect_exact(PS1)

    # The typed line shows DO""NE, so only the echo's own line matches; the prompt after it is
    # waited for too, as kelto's run waits for it.
    def seq(i):
        big.sendline('seq 1 200000; echo DO""NE')
        big.expect("\n200000\r\nDONE\r\n")
        big.expect_exact(PS1)

    def line(i):
        child.sendline(f"echo x{i}y")
        child.expect(rf"{BOL}x{i}y\r\n")

    def echo(i):
        child.sendline(f"echo {i}; echo rc=$?")
        child.expect(rf"{BOL}{i}\r\nrc=(\d+)\r\n")
        child.expect_exact(PS1)

    def idle():
        child.sendline("sleep 1; echo idle-done")
        child.expect(f"{BOL}idle-done")

    # `line` leaves the prompt unread, which the next prompt wait would take at once.
    def settle(key):
        k = next(TOKENS)
        child.sendline(f"echo s{k}z")
        child.expect(rf"{BOL}s{k}z\r\n")
        child.expect_exact(PS1)

    def close():
        child.close(force=True)
        big.close(force=True)

    steps = dict(prompt=prompt, true=true, seq=seq, line=line, echo=echo)
    if marks:  # only what the like-for-like comparisons need
        steps = {key: steps[key] for key in ("prompt", "true", "seq")}
    return Contender(steps, idle, close, settle)


def windowed_pexpect_contender():
    """pexpect set up for a large output as well as it can be: it then searches only the last
    4 KiB, not the whole output so far, at each read. Reported beside the target's baseline."""
    child = pexpect.spawn("bash", ["--norc"], env=dict(os.environ, PS1=PS1), encoding="utf-8",
                          maxread=65536, searchwindowsize=4096)
    child.delaybeforesend = None
    child.expect_exact(PS1)

    def seq(i):
        child.sendline('seq 1 200000; echo DO""NE')
        child.expect("\n200000\r\nDONE\r\n")
        child.expect_exact(PS1)

    def idle():
        child.sendline("sleep 1; echo idle-done")
        child.expect(f"{BOL}idle-done")

    return Contender(dict(seq=seq), idle, lambda: child.close(force=True))


def client_contender(marks=None):
    client = kelto_python.KeltoClient()
    term = client.spawn("b", command="bash --norc", env=dict(PS1=PS1, **(marks or {})))
    client.wait_until(term, "PROMPT>", 3000)

    # wait_until looks at the screen as it is, where the previous prompt already stands; so it
    # waits for this round trip's answer line with the prompt right under it, which no earlier
    # text matches since every i is new.
    def prompt(i):
        client.write(term, f"echo x{i}y\r")
        client.wait_until(term, rf"(?m)^x{i}y\n{re.escape(PS1.rstrip())}", 3000)

    def idle():
        client.write(term, "sleep 1; echo idle-done\r")
        client.wait_until(term, "(?m)^idle-done$", 3000)

    return Contender(dict(prompt=prompt), idle, lambda: client.close(term))


def tmux_contender():
    socket_name = "kbench-" + uuid.uuid4().hex[:8]
    tmux = ["tmux", "-L", socket_name]
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24", "-s", "b",
                           f"env PS1='{PS1}' bash --norc"], check=True)

    def screen():
        return subprocess.run(tmux + ["capture-pane", "-p", "-t", "b"], capture_output=True,
                              text=True).stdout

    def type_line(line):
        subprocess.run(tmux + ["send-keys", "-t", "b", line, "Enter"])

    def wait_line(line):
        while line not in screen().splitlines():
            time.sleep(0.001)

    # The screen is cleared first, so the answer's last line and the prompt under it are the
    # last two lines; the answer carries i, so the previous screen never matches.
    def wait_end(last):
        while [row.rstrip() for row in screen().rstrip().splitlines()[-2:]] != [
                last, PS1.rstrip()]:
            time.sleep(0.001)

    def prompt(i):
        type_line(f"clear; echo x{i}y")
        wait_end(f"x{i}y")

    def true(i):
        type_line(f"clear; true; echo RC=$? r{i}z")
        wait_end(f"RC=0 r{i}z")

    def seq(i):
        type_line(f'clear; seq 1 200000; echo DO""NE{i}')
        wait_end(f"DONE{i}")

    def line(i):
        type_line(f"clear; echo x{i}y")
        wait_line(f"x{i}y")

    def echo(i):
        type_line(f"clear; echo r{i}z; echo rc=$?")
        wait_line("rc=0")
        wait_line(f"r{i}z")

    def idle():
        type_line("clear; sleep 1; echo idle-done")
        wait_line("idle-done")

    return Contender(dict(prompt=prompt, true=true, seq=seq, line=line, echo=echo), idle,
                     lambda: subprocess.run(tmux + ["kill-server"]))


def spread(values, scale=1.0, digits=2):
    ordered = sorted(v * scale for v in values)
    return (f"{statistics.median(ordered):.{digits}f} "
            f"[{ordered[0]:.{digits}f}–{ordered[-1]:.{digits}f}]")


def machine():
    def git(*args):
        return subprocess.run(["git", *args], capture_output=True, text=True,
                              cwd=pathlib.Path(__file__).parent).stdout.strip()
    commit = git("rev-parse", "--short", "HEAD") or "?"
    if git("status", "--porcelain", "--untracked-files=no"):
        commit += " with uncommitted changes"
    return (f"{os.cpu_count()} logical cores, {platform.processor() or platform.machine()}, "
            f"Linux {platform.release()}, Python {platform.python_version()}, commit {commit}")


def slices(n):
    """`n` round trips in up to SLICES nearly equal slices."""
    count = min(n, SLICES)
    return [n // count + (i < n % count) for i in range(count)]


def measure(made):
    """Per case and contender the median of each round; the CPU share while waiting."""
    for key, _, n in CASES:
        for contender in made.values():
            if key in contender.steps:
                timed(contender.steps[key], min(n, 10))  # warm up
                contender.settle(key)
    # Ratios are taken within a round, between contenders measured one right after the other,
    # a slice of each one's round trips at a time: the machine's load changes by the second.
    medians = {(key, name): [] for key, _, _ in CASES for name in made}
    for round_ in range(ROUNDS):
        names = list(made)
        names = names[round_ % len(names):] + names[:round_ % len(names)]
        for key, _, n in CASES:
            samples = {name: [] for name in names if key in made[name].steps}
            for size in slices(n):
                for name, taken in samples.items():
                    taken += timed(made[name].steps[key], size)
                    made[name].settle(key)
            for name, taken in samples.items():
                medians[key, name].append(statistics.median(taken))
    cpu_shares = {}
    for name, contender in made.items():
        cpu = time.process_time()
        idle_wall = timed(lambda _: contender.idle(), 1)[0]
        cpu_shares[name] = (time.process_time() - cpu) / idle_wall
    return medians, cpu_shares


def main():
    load_before = os.getloadavg()[0]
    contenders = [("kelto", kelto_contender), ("pexpect", pexpect_contender),
                  ("KeltoClient", client_contender),
                  ("pexpect, 4 KiB search window", windowed_pexpect_contender),
                  ("pexpect" + MARKED, lambda: pexpect_contender(_BASH_MARKS)),
                  ("KeltoClient" + MARKED, lambda: client_contender(_BASH_MARKS))]
    if shutil.which("tmux"):
        contenders.append(("tmux+subprocess", tmux_contender))
    made = {}
    try:
        for name, make in contenders:
            made[name] = make()
        medians, cpu_shares = measure(made)
    finally:  # a tmux server would outlive this process
        for contender in made.values():
            contender.close()
    load_after = os.getloadavg()[0]

    def ratios(key, name, baseline):
        return [mine / base for mine, base in zip(medians[key, name], medians[key, baseline])]

    print(f"{machine()}; load average {load_before:.2f} before, {load_after:.2f} after.\n")
    print(f"{ROUNDS} rounds of {N} round trips per case and contender ({SEQ_N} of `seq`), "
          f"bash --norc; per contender the median of its round medians in ms, and the ratio to "
          f"pexpect taken per round; [lowest–highest round]\n")
    for key, heading, n in CASES:
        print(f"### {heading}\n")
        print("| contender | ms | ratio to pexpect |")
        print("|---|---|---|")
        for name in made:
            if medians[key, name]:
                print(f"| {name} | {spread(medians[key, name], 1e3)} "
                      f"| {spread(ratios(key, name, 'pexpect'))} |")
        print()
    headings = {key: heading for key, heading, _ in CASES}

    def ratio_table(rows, what, verdict):
        print(f"| case | {what} | measured | {verdict} |")
        print("|---|---|---|---|")
        for key, name, baseline, most in rows:
            measured = ratios(key, name, baseline)
            met = "yes" if statistics.median(measured) <= most else "no"
            print(f"| {headings[key]} | {name} ≤ {most:.1f} × {baseline} | {spread(measured)} "
                  f"| {met} |")

    print("### Targets\n")
    ratio_table(TARGETS, "target", "holds")
    print("\n### The same, with the baselines' bash writing prompt marks too\n")
    ratio_table(LIKE_FOR_LIKE, "comparison", "within")
    print("\n### CPU of this process while a contender waits 1 s for output\n")
    print("| contender | CPU |")
    print("|---|---|")
    for name in made:
        print(f"| {name} | {cpu_shares[name] * 100:.1f}% |")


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
