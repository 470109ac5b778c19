"""The PNG beside the Markdown: latency, throughput, large replies and terminal work."""

from __future__ import annotations

from pathlib import Path

from .contenders import FLOOR, MODULE, PLAIN
from .request_benchmarks import LARGE_SIZES, THREAD_COUNTS
from . import terminal_benchmark as tb

COLORS = {MODULE: "tab:blue", PLAIN: "tab:orange", FLOOR: "tab:gray",
          tb.PEXPECT: "tab:red", tb.DEVNULL: "tab:gray"}


def _latency(ax, by_placement: dict) -> None:
    names = (MODULE, PLAIN, FLOOR)
    width = 0.13
    places = list(by_placement)
    for k, name in enumerate(names):
        for j, kind in enumerate(("median", "p99")):
            offset = (2 * k + j - (2 * len(names) - 1) / 2) * width
            values = [getattr(by_placement[p].rows[name], f"{kind}_us") for p in places]
            ax.bar([i + offset for i in range(len(places))], values, width,
                   color=COLORS[name], alpha=1 if kind == "median" else 0.45,
                   label=name if kind == "median" else None)
    ax.set_xticks(range(len(places)), places)
    ax.set_ylabel("µs per call")
    ax.legend(loc="upper left", fontsize="small")
    ax.set_title("1. Latency of read (16 B): median, p99 (light)")


def _throughput(ax, by_placement: dict) -> None:
    styles = ("-", "--", ":")
    for style, (where, r) in zip(styles, by_placement.items()):
        for name in (MODULE, PLAIN):
            spreads = [r.spread(name, t) for t in THREAD_COUNTS]
            ax.errorbar(THREAD_COUNTS, [s.median for s in spreads],
                        yerr=[[s.median - s.low for s in spreads],
                              [s.high - s.median for s in spreads]],
                        marker="o", capsize=3, label=f"{name}, {where}", color=COLORS[name],
                        linestyle=style)
    ax.set_xscale("log", base=2)
    ax.set_xticks(THREAD_COUNTS, [str(t) for t in THREAD_COUNTS])
    ax.set_xlabel("Python threads sharing one client")
    ax.set_ylabel("calls/s")
    ax.set_ylim(bottom=0)
    ax.legend(fontsize="small")
    ax.set_title("2. Throughput")


def _large(ax, by_placement: dict) -> None:
    names = (MODULE, PLAIN, FLOOR)
    groups = [(where, size) for where in by_placement for size in LARGE_SIZES]
    width = 0.25
    for k, name in enumerate(names):
        values = [by_placement[where].spread(name, size).median for where, size in groups]
        ax.bar([i + (k - 1) * width for i in range(len(groups))], values, width, label=name,
               color=COLORS[name])
    ax.set_xticks(range(len(groups)), [f"{size >> 20} MiB\n{where}" for where, size in groups])
    ax.set_yscale("log")
    ax.set_ylim(10, 1e5)
    ax.set_ylabel("MB/s (log scale)")
    ax.legend(loc="upper center", ncol=3, fontsize="small")
    ax.set_title("3. Large replies")


def _terminal(ax, r) -> None:
    names = (tb.MODULE, tb.PEXPECT, tb.DEVNULL)
    width = 0.25
    for k, name in enumerate(names):
        values = [r.spread(name, m).median for m in tb.SIZES_MIB]
        ax.bar([i + (k - 1) * width for i in range(len(tb.SIZES_MIB))], values, width,
               label=name, color=COLORS[name], alpha=0.5 if name == tb.DEVNULL else 1)
    ax.set_xticks(range(len(tb.SIZES_MIB)), [f"{m} MiB" for m in tb.SIZES_MIB])
    ax.set_ylabel("seconds to sentinel")
    ax.legend()
    ax.set_title("4. Terminal output, write to sentinel")


def write_png(results, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(f, getattr(results, attr)) for f, attr in
              ((_latency, "latency"), (_throughput, "throughput"), (_large, "large"),
               (_terminal, "terminal")) if getattr(results, attr)]
    if not panels:
        return
    columns = 2 if len(panels) > 1 else 1
    rows = (len(panels) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(6.4 * columns, 4.4 * rows), squeeze=False)
    flat = [ax for row in axes for ax in row]
    for ax, (draw, data) in zip(flat, panels):
        draw(ax, data)
        ax.grid(axis="y", alpha=0.3)
    for ax in flat[len(panels):]:
        ax.set_visible(False)
    m = results.machine
    fig.suptitle(f"kelto benchmarks: {m['cores']} cores, Python {m['python']}, {m['commit']}")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
