"""The results as one Markdown document: machine, one table per benchmark, and the targets."""

from __future__ import annotations

from dataclasses import dataclass, field

from .contenders import FLOOR, MODULE, PLAIN
from .request_benchmarks import FLOOR_STR, FRESH_SIZE, LARGE_SIZES, THREAD_COUNTS
from .stats import Spread
from . import many_terminals as mt
from . import pending_wait as pw
from . import terminal_benchmark as tb
from . import terminal_count as tc


@dataclass
class Results:
    machine: dict
    latency: dict = field(default_factory=dict)  # placement -> LatencyResult
    throughput: dict = field(default_factory=dict)  # placement -> ThroughputResult
    large: dict = field(default_factory=dict)  # placement -> LargeResult
    fresh: dict = field(default_factory=dict)  # placement -> LargeResult, first read per process
    terminal: object = None
    client_cost: object = None
    session_kib: dict = field(default_factory=dict)  # label -> KiB per idle session
    many: object = None
    pending_wait: object = None
    round_trips: str = ""  # benchmark 8's own Markdown
    terminal_count: object = None
    notes: list = field(default_factory=list)


def _fmt(value: float, digits: int) -> str:
    return f"{value:,.{digits}f}"


def _spread(s: Spread, digits: int) -> str:
    return f"{_fmt(s.median, digits)} [{_fmt(s.low, digits)}–{_fmt(s.high, digits)}]"


def _table(header: list, rows: list) -> list:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines + [""]


def _machine(m: dict) -> list:
    return [
        f"Machine: {m['cores']} logical cores ({m['cpu']}), {m['system']}, Python {m['python']}; "
        + (f"the run kept to {m['run_core_count']} of the cores ({m['run_cores']}); "
           if m.get("run_core_count", m["cores"]) != m["cores"] else "")
        + f"commit {m['commit']}; {m['date']}. Before the run its cores were "
        f"{m['busy_before']:.0%} busy over one second, one-minute load average "
        f"{m['load_before']:.1f} ({m.get('load_after', float('nan')):.1f} after the run, its own "
        "load included)"
        + ("; other work competed for the cores, so treat the figures with care."
           if m["busy_before"] > 0.1 else "."),
        "",
        "Figures are medians over rounds with the lowest and highest round in brackets. In "
        "every round each contender runs once, the starting one rotating; every ratio is taken "
        "per round between contenders of the same round.",
        "",
    ]


def _latency(by_placement: dict) -> list:
    out = ["## 1. Latency of one `read` (16-byte content, one thread, no-work responder)", "",
           "Measured in each placement: \"one core\" pins the client, the responder and every "
           "thread of theirs to one core; \"split\" pins the client (and the floor's process) to "
           "one core and the responder to another, as on any multi-core machine; \"free\" "
           "leaves them to the scheduler. On a virtual machine an idle core sleeps and waking "
           "it costs tens of microseconds, so when client and server run on different cores "
           "every hand-off between them pays that.", ""]
    rows = []
    for where, r in by_placement.items():
        rows += [[where, n, _fmt(r.rows[n].median_us, 1), _fmt(r.rows[n].p99_us, 1),
                  _spread(r.rows[n].rounds, 1)] for n in (MODULE, PLAIN, FLOOR) if n in r.rows]
    out += _table(["Cores", "Client", "median µs", "p99 µs", "round medians µs"], rows)
    for where, r in by_placement.items():
        out += [f"{where}: module / plain Python {_spread(r.ratio(MODULE, PLAIN), 2)}; "
                f"module / floor {_spread(r.ratio(MODULE, FLOOR), 2)}", ""]
    return out


def _throughput(by_placement: dict) -> list:
    out = ["## 2. Throughput: threads sharing one client, 16-byte `read`, calls/s", ""]
    rows = [[where, t, _spread(r.spread(MODULE, t), 0), _spread(r.spread(PLAIN, t), 0),
             _spread(r.ratio(MODULE, PLAIN, t), 2)]
            for where, r in by_placement.items() for t in THREAD_COUNTS]
    out += _table(["Cores", "Threads", "module", "plain Python", "module / plain"], rows)
    return out


def _large(by_placement: dict) -> list:
    out = ["## 3. Large replies: one `read` returning a big `content`, MB/s (10^6 bytes)", "",
           "On one core the figures add up every process's work; split or free, the "
           "responder's writing and the client's reading overlap.", ""]
    rows = [[where, f"{size >> 20} MiB", _spread(r.spread(MODULE, size), 0),
             _spread(r.spread(PLAIN, size), 0), _spread(r.spread(FLOOR, size), 0),
             _spread(r.spread(FLOOR_STR, size), 0),
             _spread(r.ratio(MODULE, PLAIN, size), 2), _spread(r.ratio(FLOOR, MODULE, size), 2),
             _spread(r.ratio(FLOOR_STR, MODULE, size), 2)]
            for where, r in by_placement.items() for size in LARGE_SIZES]
    out += _table(["Cores", "Content", "module", "plain Python", "floor", "floor + str",
                   "module / plain", "floor / module", "(floor + str) / module"], rows)
    out += ["Each figure above is the median of several calls in one long-lived process that "
            "holds every contender, so buffers and allocator are warm. \"floor + str\" adds to "
            "each round's floor the time CPython's own `bytes.decode` takes to make the `str` "
            "from the content's UTF-8 bytes (the median of as many calls, in the harness's "
            "process, right after the floor's): the floor receives without building a Python "
            "string, and a module on the limited API can build one only from UTF-8, so this is "
            "the least a Python client can take.", ""]
    return out


def _fresh(by_placement: dict) -> list:
    out = [f"### First {FRESH_SIZE >> 20} MiB `read` in a fresh process, MB/s", "",
           "Every contender starts in a new process for every round, connects, and times its "
           "first large reply: what a user's first big read pays (first-touch page faults, "
           "cold allocator), which the long-lived figures above have already paid.", ""]
    rows = [[where, _spread(r.spread(MODULE, FRESH_SIZE), 0),
             _spread(r.spread(PLAIN, FRESH_SIZE), 0), _spread(r.spread(FLOOR, FRESH_SIZE), 0),
             _spread(r.ratio(MODULE, PLAIN, FRESH_SIZE), 2),
             _spread(r.ratio(FLOOR, MODULE, FRESH_SIZE), 2)]
            for where, r in by_placement.items()]
    out += _table(["Cores", "module", "plain Python", "floor", "module / plain",
                   "floor / module"], rows)
    return out


def _terminal(r) -> list:
    out = ["## 4. Terminal work: N MiB of base64 then a sentinel, seconds from typing the "
           "command to seeing the sentinel", ""]
    rows = []
    for mib in tb.SIZES_MIB:
        defaults = r.seconds.get((tb.PEXPECT_DEFAULTS, mib))
        if defaults:
            defaults_cell = _spread(Spread.of(defaults), 3)
        elif r.capped and r.capped.mib == mib:
            defaults_cell = (_fmt(r.capped.seconds, 3) if r.capped.seconds is not None
                             else f"over {_fmt(r.capped.cap_s, 0)} (stopped), one run")
        else:
            defaults_cell = "not run"
        has_no_shortcut = (tb.MODULE_NO_SHORTCUT, mib) in r.seconds
        rows.append([f"{mib} MiB", _spread(r.spread(tb.MODULE, mib), 3),
                     _spread(r.spread(tb.MODULE_NO_SHORTCUT, mib), 3) if has_no_shortcut
                     else "not run",
                     _spread(r.ratio(tb.MODULE_NO_SHORTCUT, tb.MODULE, mib), 2)
                     if has_no_shortcut else "not run",
                     _spread(r.spread(tb.PEXPECT, mib), 3),
                     defaults_cell,
                     _spread(r.spread(tb.DEVNULL, mib), 3),
                     _spread(r.spread(tb.BARE_PTY, mib), 3),
                     _spread(r.ratio(tb.PEXPECT, tb.MODULE, mib), 1),
                     _spread(r.ratio(tb.MODULE, tb.DEVNULL, mib), 2),
                     _spread(r.ratio(tb.MODULE, tb.BARE_PTY, mib), 2)])
    out += _table(["Output", "module", "module, no shortcut", "no shortcut / module", "pexpect",
                   "pexpect, defaults", "/dev/null", "bare pty", "pexpect / module",
                   "module / (dev/null)", "module / bare pty"], rows)
    out += ["\"module, no shortcut\" is the module on an orchestrator started with "
            "`KELTO_PLAIN_OUTPUT_SHORTCUT=0`, which gives all output to the terminal emulator: "
            "its ratio to the module is what the plain-output shortcut gains.", ""]
    out += ["\"bare pty\" runs the command with a pseudo-terminal as its output and throws the "
            "bytes away unread: the floor for anything that reads a terminal. Its distance from "
            "/dev/null is the kernel's terminal layer, which no terminal-based tool avoids.", ""]
    out += ["pexpect runs with `maxread=65536, searchwindowsize=4096`; with its defaults "
            "every read searches the whole output so far again (quadratic), so that column has "
            "the smallest size in every round and the largest once, stopped at a time limit.", ""]
    if r.capped:
        c = r.capped
        out += [f"pexpect with its defaults, {c.mib} MiB, one run beside one module run "
                f"({_fmt(c.module_seconds, 3)} s): pexpect (defaults) / module "
                f"{'at least ' if c.seconds is None else ''}{_fmt(c.ratio_at_least(), 0)}.", ""]
    return out


def _cost(c, session_kib: dict) -> list:
    out = ["## 5. Cost of a client and of a session", ""]
    rows = [["construct a client, orchestrator up (ms)", _spread(c.construct_ms[MODULE], 2),
             _spread(c.construct_ms[PLAIN], 2)],
            ["threads added per idle client", _fmt(c.threads_per_client, 1), "0"],
            ["resident memory per idle client (KiB)", _fmt(c.rss_kib_per_client, 0), ""]]
    out += _table(["", "module", "plain Python"], rows)
    if session_kib:
        out += _table(["Orchestrator resident memory per idle session", "KiB"],
                      [[label, _fmt(kib, 0)] for label, kib in session_kib.items()])
    return out


def _many(r) -> list:
    out = [f"## 6. Fifty terminals printing at once: {mt.TERMINALS} shells each print "
           f"{_fmt(r.kib_each / 1024, 2)} MiB of base64 then a sentinel, seconds from typing the "
           "first command to seeing the last sentinel", ""]
    names = [n for n in (mt.MODULE, mt.TMUX, mt.BARE_PTYS) if r.has(n)]
    ratios = ([("tmux / module", mt.TMUX, mt.MODULE)] if r.has(mt.TMUX) else []) + \
        [("module / bare ptys", mt.MODULE, mt.BARE_PTYS)] + \
        ([("tmux / bare ptys", mt.TMUX, mt.BARE_PTYS)] if r.has(mt.TMUX) else [])
    out += _table(["", *names, *(label for label, _, _ in ratios)],
                  [["seconds", *(_spread(r.spread(n), 3) for n in names),
                    *(_spread(r.ratio(a, b), 2) for _, a, b in ratios)],
                   ["reader's CPU ms per MiB", *(_spread(r.reader_cpu_ms_per_mib(n), 1)
                                                 for n in names), *([""] * len(ratios))]])
    out += ["module: fifty sessions of one client, one Python thread per terminal writing the "
            "command and blocking in `wait_until` for its sentinel. tmux: fifty windows of one "
            "server; one thread per window types the command with `send-keys`, the command "
            "ends with `tmux wait-for -S`, the thread waits with `tmux wait-for` and then checks "
            "with `capture-pane` (polled every 10 ms) that the sentinel is on the screen. bare "
            "ptys: fifty shells on pseudo-terminals that one thread reads in 64 KiB chunks and "
            "throws away, looking only for each sentinel: the floor for anything that runs "
            "programs in terminals. Every terminal is 80×24 and its shell is up before the "
            "rounds begin. The reader's CPU is that of the process that reads the terminals: "
            "the orchestrator, the tmux server, the harness itself for the bare ptys (user "
            "and system time, from /proc). On two cores the fifty shells and the reader share "
            "the machine, so a reader that needs more CPU per MiB takes it from the shells. "
            "tmux / bare ptys is the most that tmux / module can be on the machine of the run: "
            "what it would be with the module at the floor.", ""]
    for note in r.notes:
        out += [note, ""]
    return out


def _pending_wait(r) -> list:
    out = [f"## 7. A pending `wait_until` on a {pw.COLS}×{pw.ROWS} screen with a long "
           f"history: orchestrator CPU per MiB of output", ""]
    out += _table(["", "CPU ms per MiB", "MiB/s"],
                  [[v, _spread(r.spread(v), 1), _spread(r.speed(v), 1)]
                   for v in (pw.PENDING, pw.BASELINE)])
    out += [f"A shell prints {_fmt(r.stream_mib, 1)} MiB of base64 in lines of {pw.LINE} "
            f"characters, then a sentinel, into a terminal whose history already holds "
            f"{r.history_lines:,} lines (its limit). The orchestrator's user and system time "
            "is read from /proc before and after. \"wait pending\": a `wait_until` for the "
            "sentinel waits from the start of the stream. \"no wait pending\": the harness "
            "learns from a file the command makes that the shell is done, and only then asks "
            f"`wait_until`. Pending / none: {_spread(r.ratio(), 2)}.", ""]
    return out


def _terminal_count(r) -> list:
    out = ["## 9. Many terminals: N terminals running `cat` on one orchestrator, against N "
           "windows of one tmux server", ""]
    rows = []
    for count in r.counts:
        for name in (tc.MODULE, tc.TMUX):
            if (name, count) not in r.figures:
                continue
            f = r.figures[(name, count)]

            def cell(figure, digits, per_terminal=False, scale=1.0):
                if not getattr(f, figure):
                    return ""
                return _spread(r.spread(name, count, figure, per_terminal).scaled(scale), digits)

            rows.append([f"{count:,}", name, cell("spawn_s", 2),
                         cell("spawn_s", 2, True, 1000), cell("close_s", 2),
                         cell("close_s", 2, True, 1000), cell("rss_kib", 1),
                         cell("read_p50_us", 0), cell("read_p99_us", 0),
                         cell("busy_p99_us", 0), cell("shared_p99_us", 0)])
    out += _table(["Terminals", "", "spawn all s", "ms each", "close all s", "ms each",
                   "RSS KiB each", "read p50 µs", "read p99 µs",
                   "read p99 µs, 50 printing on a core of their own",
                   "read p99 µs, 50 printing on every core"], rows)
    out += ["module: one client spawns the terminals one after another, reads each screen "
            "once, then measures the orchestrator's resident memory (VmRSS, less what it held "
            "with one terminal) and a `read` of one idle terminal, "
            f"{tc.CountPlan().reads:,} times. Then {tc.BUSY} more terminals run "
            f"`{tc.BUSY_COMMAND}` without end while the same `read` is timed again: first with "
            "the printers pinned to one core apart (the last core the run may use, when it may "
            "use three or more), so that the figure is the orchestrator's own with fifty busy "
            "terminals; then with the printers free on every core, where it is mostly the wait "
            "for a core that fifty busy programs share with the orchestrator (timed for "
            f"{tc.SHARED_READ_SECONDS:.0f} s). Closing runs one `close` after another, each "
            "answered once the program is reaped. tmux: one server, the windows made with "
            f"`new-window` chained {tc.TMUX_BATCH} to a `tmux` call; its server's VmRSS per "
            "window; `read` is `capture-pane -p` of one window (a process per call); closing "
            "is `kill-server` until the server has exited. Each round runs on a fresh "
            "orchestrator and a fresh tmux server.", ""]
    for note in r.notes:
        out += [note, ""]
    return out


def _count_targets(r, add) -> None:
    m, t = tc.MODULE, tc.TMUX
    if 1000 in r.counts:
        s = r.spread(m, 1000, "close_s")
        add("9: 1,000 terminals, close all ≤ 1 s", s, s.median <= 1)
        s = r.spread(m, 1000, "read_p99_us").scaled(1e-3)
        add("9: 1,000 terminals, small `read` p99 ≤ 0.5 ms", s, s.median <= 0.5)
        if r.figures[(m, 1000)].busy_p99_us:
            s = r.spread(m, 1000, "busy_p99_us").scaled(1e-3)
            add(f"9: 1,000 terminals, small `read` p99 with {tc.BUSY} printing ≤ 5 ms", s,
                s.median <= 5)
        s = r.spread(m, 1000, "rss_kib")
        add("9: 1,000 terminals, RSS ≤ 100 KiB per terminal", s, s.median <= 100, 1)
        s = r.spread(m, 1000, "spawn_s")
        add("9: 1,000 terminals, spawn all ≤ 3 s", s, s.median <= 3)
    if 1000 in r.counts and 2000 in r.counts:
        for label, figure, per_terminal in (("spawn", "spawn_s", True),
                                            ("close", "close_s", True),
                                            ("RSS per terminal", "rss_kib", False),
                                            ("read p99", "read_p99_us", False),
                                            ("read p99 with 50 printing", "busy_p99_us", False)):
            if not r.figures[(m, 2000)].__dict__[figure]:
                continue
            s = r.ratio((m, 2000), (m, 1000), figure, per_terminal)
            add(f"9: {label}{' per terminal' if per_terminal else ''}, 2,000 / 1,000 "
                "terminals ≤ 1.2", s, s.median <= 1.2)
    if r.has(t):
        for count in r.counts:
            for label, figure in (("spawn", "spawn_s"), ("read", "read_p50_us"),
                                  ("close all", "close_s")):
                s = r.ratio((t, count), (m, count), figure)
                add(f"9: {count:,} terminals, {label}, tmux / module time ≥ 1", s, s.median >= 1)
            s = r.ratio((m, count), (t, count), "rss_kib")
            add(f"9: {count:,} terminals, memory per idle terminal, module / tmux ≤ 10", s,
                s.median <= 10, 1)


def target_rows(res: Results) -> list:
    """(target, measured, met) for every target whose benchmark ran."""
    rows = []

    def add(text, spread, met, digits=2):
        rows.append([text, _spread(spread, digits), "yes" if met else "**no**"])

    for where, latency in res.latency.items():
        s = latency.ratio(MODULE, PLAIN)
        add(f"1: latency ({where}), module / plain Python ≤ 1.0", s, s.median <= 1.0)
        s = latency.ratio(MODULE, FLOOR)
        add(f"1: latency ({where}), module / floor ≤ 1.3", s, s.median <= 1.3)
    for where, throughput in res.throughput.items():
        s = throughput.ratio(MODULE, PLAIN, 8)
        add(f"2: 8 threads ({where}), module / plain Python calls/s ≥ 3", s, s.median >= 3)
    for where, large in res.large.items():
        size = 16 << 20
        s = large.ratio(MODULE, PLAIN, size)
        add(f"3: 16 MiB ({where}), module / plain Python MB/s ≥ 3", s, s.median >= 3)
        s = large.ratio(FLOOR_STR, MODULE, size)
        add(f"3: 16 MiB ({where}), (floor + str) / module MB/s ≤ 1.25", s, s.median <= 1.25)
    for where, fresh in res.fresh.items():
        s = fresh.ratio(MODULE, PLAIN, FRESH_SIZE)
        add(f"3: 16 MiB fresh process ({where}), module / plain Python MB/s ≥ 3", s,
            s.median >= 3)
    if res.terminal:
        s = res.terminal.ratio(tb.PEXPECT, tb.MODULE, 50)
        add("4: 50 MiB, pexpect / module time ≥ 20", s, s.median >= 20, 1)
        c = res.terminal.capped
        if c:
            ratio = c.ratio_at_least()
            rows.append([f"4: {c.mib} MiB, pexpect with its defaults / module time ≥ 20 (one run)",
                         ("at least " if c.seconds is None else "") + _fmt(ratio, 0),
                         "yes" if ratio >= 20 else "**no**"])
    if res.client_cost:
        s = res.client_cost.construct_ms[MODULE]
        add("5: constructing a client < 5 ms", s, s.median < 5)
    for label, kib in res.session_kib.items():
        rows.append([f"5: idle session < 2 MiB of orchestrator memory ({label})",
                     f"{_fmt(kib / 1024, 2)} MiB", "yes" if kib < 2048 else "**no**"])
    if res.many and res.many.has(mt.TMUX):
        s = res.many.ratio(mt.TMUX, mt.MODULE)
        add(f"6: {mt.TERMINALS} terminals, tmux / module time ≥ 3.6", s, s.median >= 3.6)
    if res.many:
        s = res.many.ratio(mt.MODULE, mt.BARE_PTYS)
        add(f"6: {mt.TERMINALS} terminals, module / bare ptys time ≤ 1.10", s, s.median <= 1.10)
    if res.terminal_count:
        _count_targets(res.terminal_count, add)
    return rows


def markdown(res: Results) -> str:
    out = ["# Benchmark results", ""] + _machine(res.machine)
    targets = target_rows(res)
    if targets:
        out += ["## Targets", ""] + _table(["Target", "Measured", "Met"], targets)
    if res.latency:
        out += _latency(res.latency)
    if res.throughput:
        out += _throughput(res.throughput)
    if res.large:
        out += _large(res.large)
    if res.fresh:
        out += _fresh(res.fresh)
    if res.terminal:
        out += _terminal(res.terminal)
    if res.client_cost:
        out += _cost(res.client_cost, res.session_kib)
    if res.many:
        out += _many(res.many)
    if res.pending_wait:
        out += _pending_wait(res.pending_wait)
    if res.round_trips:
        out += ["## 8. Package round trips (bench/package_round_trips.py)", "",
                res.round_trips.rstrip("\n"), ""]
    if res.terminal_count:
        out += _terminal_count(res.terminal_count)
    if res.notes:
        out += ["## Notes", ""] + [f"- {n}" for n in res.notes] + [""]
    out += ["![latency and throughput](latency_throughput.png)", ""]
    return "\n".join(out)
