"""Runs every benchmark in one go, prints the results as a Markdown table and writes them, with
a plot, to the results folder. scripts/bench.sh builds what it needs and calls this."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

from harness import machine, placement, plot, report, servers
from harness import client_cost as cost
from harness import many_terminals as mt
from harness import pending_wait as pw
from harness import request_benchmarks as rb
from harness import terminal_benchmark as tb
from harness import terminal_count as tc
from harness.contenders import FloorContender, FreshReader, module_contender, plain_contender

ALL = (1, 2, 3, 4, 5, 6, 7, 8, 9)


def _arguments() -> argparse.Namespace:
    repo = Path(__file__).resolve().parent.parent
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--module-dir", type=Path, default=repo / "build/release/kelto-python",
                   help="folder holding the built kelto_python module")
    p.add_argument("--orchestrator", type=Path, default=repo / "target/release/kelto")
    p.add_argument("--tools", type=Path, default=repo / "build/bench-tools",
                   help="folder holding bench_responder and bench_floor")
    p.add_argument("--results", type=Path, default=repo / "bench/results")
    p.add_argument("--only", default="", help="comma-separated benchmark numbers, e.g. 1,3")
    p.add_argument("--quick", action="store_true",
                   help="fewer rounds and calls: a check that everything runs, not a result")
    p.add_argument("--no-write", action="store_true", help="print only")
    p.add_argument("--report", default="results",
                   help="name of the Markdown file written to the results folder, without .md")
    args = p.parse_args()
    args.repo = repo
    args.only = {int(n) for n in args.only.split(",") if n} or set(ALL)
    return args


def _plans(quick: bool):
    if not quick:
        return (rb.Plan(), tb.TerminalPlan(), cost.CostPlan(), mt.ManyPlan(),
                pw.PendingWaitPlan(), tc.CountPlan())
    return (rb.Plan(rounds=2, latency_calls=300, throughput_seconds=0.2, throughput_rounds=2,
                    large_rounds=2, large_calls={1 << 20: 3, 16 << 20: 1}, fresh_rounds=2),
            tb.TerminalPlan(rounds={1: 1, 10: 1, 50: 1}, defaults_cap_s=5.0),
            cost.CostPlan(constructions=5, idle_clients=4, idle_sessions=4),
            mt.ManyPlan(rounds=1, kib_each=128),
            pw.PendingWaitPlan(rounds=1, stream_mib=4, history_lines=10_000),
            tc.CountPlan(counts=(50, 200), rounds=1, reads=200, captures=5))


def _step(title: str) -> None:
    print(f"... {title}", file=sys.stderr, flush=True)



def run_request_benchmarks(args, plan: rb.Plan, res: report.Results) -> None:
    sizes = (rb.SMALL, *rb.LARGE_SIZES)
    with servers.responder(args.tools, sizes) as server:
        contenders = {}
        try:
            for make in (lambda: module_contender(server), lambda: plain_contender(server),
                         lambda: FloorContender(args.tools, server)):
                c = make()
                contenders[c.name] = c
                for size in sizes:
                    c.check(size)
            if 1 in args.only:
                for where in placement.available():
                    _step(f"1. latency, {where}")
                    with placement.placed(where, [server.pid]):
                        res.latency[where] = rb.measure_latency(contenders, plan)
            if 2 in args.only:
                for where in placement.available():
                    _step(f"2. throughput, {where}")
                    with placement.placed(where, [server.pid]):
                        res.throughput[where] = rb.measure_throughput(contenders, plan)
            if 3 in args.only:
                fresh = FreshReader(args.tools, args.module_dir.resolve(), server)
                for where in placement.available():
                    _step(f"3. large replies, {where}")
                    with placement.placed(where, [server.pid]):
                        res.large[where] = rb.measure_large(contenders, plan)
                    _step(f"3. first large reply in a fresh process, {where}")
                    with placement.placed(where, [server.pid]):
                        res.fresh[where] = rb.measure_fresh(fresh, plan)
        finally:
            for c in contenders.values():
                c.close()


def run_orchestrator_benchmarks(args, terminal_plan, cost_plan, res: report.Results) -> None:
    from kelto_python import KeltoClient

    with servers.orchestrator(args.orchestrator) as server, servers.client_environment(server):
        if 4 in args.only:
            _step("4. terminal work")
            # Beside it, an orchestrator that feeds all output to the emulator.
            with servers.orchestrator(args.orchestrator, tb.SHORTCUT_OFF_ENV) as plain_off:
                with servers.client_environment(plain_off):
                    off_client = KeltoClient()
                res.terminal = tb.measure_terminal(KeltoClient(), terminal_plan, off_client)
        if 5 in args.only:
            _step("5. cost of a client")
            res.client_cost = cost.measure_client_cost(KeltoClient, server, cost_plan)
    if 5 in args.only:
        for label, spawn_args in (("default history", {}),
                                  ("`max_lines=100`", {"max_lines": 100})):
            with servers.orchestrator(args.orchestrator) as server, \
                    servers.client_environment(server):
                res.session_kib[label] = cost.measure_session_memory(
                    KeltoClient(), server, cost_plan.idle_sessions, **spawn_args)


def run_many_terminal_benchmarks(args, many_plan, pending_plan, res: report.Results) -> None:
    """Each on an orchestrator of its own, so that no session of another benchmark is there."""
    from kelto_python import KeltoClient

    if 6 in args.only:
        _step("6. fifty terminals printing at once")
        with servers.orchestrator(args.orchestrator) as server, \
                servers.client_environment(server):
            res.many = mt.measure_many_terminals(KeltoClient(), server.pid, many_plan)
    if 7 in args.only:
        _step("7. a pending wait_until on a 300x100 screen with a long history")
        with servers.orchestrator(args.orchestrator) as server, \
                servers.client_environment(server):
            res.pending_wait = pw.measure_pending_wait(KeltoClient(), server, pending_plan)


def run_package_round_trips(args) -> str:
    """Benchmark 8, package_round_trips.py in a process of its own (it starts its orchestrator in
    a runtime directory of its own): its Markdown, targets included."""
    env = dict(os.environ, PYTHONPATH=str(args.module_dir.resolve()),
               KELTO_ORCHESTRATOR=str(args.orchestrator.resolve()))
    counts = ["20", "1"] if args.quick else ["200", "5"]
    done = subprocess.run([sys.executable, str(args.repo / "bench/package_round_trips.py"),
                           *counts], env=env, capture_output=True, text=True, check=True)
    return done.stdout


def main() -> int:
    args = _arguments()
    sys.path.insert(0, str(args.module_dir.resolve()))
    request_plan, terminal_plan, cost_plan, many_plan, pending_plan, count_plan = \
        _plans(args.quick)
    res = report.Results(machine.describe(str(args.repo)))
    started = time.perf_counter()
    if args.only & {1, 2, 3}:
        run_request_benchmarks(args, request_plan, res)
    if args.only & {4, 5}:
        run_orchestrator_benchmarks(args, terminal_plan, cost_plan, res)
    if args.only & {6, 7}:
        run_many_terminal_benchmarks(args, many_plan, pending_plan, res)
    if 8 in args.only:
        _step("8. the kelto package against pexpect, KeltoClient and tmux, through bash")
        res.round_trips = run_package_round_trips(args)
    if 9 in args.only:
        _step("9. many terminals: 250, 1,000 and 2,000")
        res.terminal_count = tc.measure_terminal_count(args.orchestrator, count_plan)
    res.machine["load_after"] = machine.load_average()
    res.notes.append(f"Whole run: {time.perf_counter() - started:.0f} s"
                     + (" (quick mode: too few rounds to be a result)." if args.quick else "."))
    text = report.markdown(res)
    print(text)
    if not args.no_write:
        args.results.mkdir(parents=True, exist_ok=True)
        (args.results / f"{args.report}.md").write_text(text)
        plot.write_png(res, args.results / "latency_throughput.png")
        print(f"written: {args.results / (args.report + '.md')}, "
              f"{args.results / 'latency_throughput.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
