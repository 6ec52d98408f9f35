#!/usr/bin/env python3
"""Draws one pelkar_bench run (its JSON, --benchmark_out_format=json) as a PNG
of GB/s against n: one line per accelerator and plan (reduce, and
reduce_fill_device on the Vulkan and OpenCL devices), and dashed beside each
the accelerator's read ceiling (device_read on a Vulkan or OpenCL device; on
the host emulation the fastest read strategy of the same team); and, below
them where the run has the rows reduce/<type>/<operator>/..., each element
type and operator's ratio to its read ceiling at its largest n, one bar per
accelerator (and team or plan), beside the target of 0.8. The title carries
the run's date.

usage: bench/plot.py RUN.json PLOT.png"""
import re
from collections import defaultdict

from ratios import NOT_TYPED, TYPED_TARGETS, typed_rows
from script_io import ArgumentParser, Failure, main, read_run, row_name


def rates(run):
    """(series, n) -> median GB/s, from the runs' bytes/s counters."""
    seen = defaultdict(list)
    for b in run["benchmarks"]:
        if b.get("error_occurred") or not isinstance(b.get("bytes/s"), (int, float)):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        seen[row_name(b)].append(b["bytes/s"] / 1e9)
    return {name: sorted(v)[len(v) // 2] for name, v in seen.items()}


def short(path):
    return "lavapipe" if path.startswith("vulkan:") and len(path) > 20 else path


def series(gbs):
    """{label: ({n: GB/s}, ceiling label)} for every plan and ceiling."""
    lines = defaultdict(dict)
    host_ceiling = defaultdict(dict)
    for name, value in gbs.items():
        m = re.match(r"(reduce|reduce_fill_device|device_read)/" + NOT_TYPED + r"(.+)/(\d+)(?:/team:(\d+))?$", name)
        if m:
            kind, path, n, team = m.group(1), m.group(2), int(m.group(3)), m.group(4)
            label = {"reduce": "reduce", "reduce_fill_device": "reduce, fill_device",
                     "device_read": "read ceiling"}[kind]
            who = short(path) + (f" team {team}" if team else "")
            lines[(who, label)][n] = value
            continue
        m = re.match(r"read_\w+/(\d+)/team:(\d+)$", name)
        if m:
            n, team = int(m.group(1)), m.group(2)
            host_ceiling[team][n] = max(host_ceiling[team].get(n, 0), value)
    for team, points in host_ceiling.items():
        if ("host team " + team, "reduce") in lines:
            lines[("host team " + team, "read ceiling")] = points
    return lines


def typed_bars(run):
    """{(type, operator): {bar label: ratio}} at each row's largest n, and
    that n, from the rows' own ratio counters (medians where repeated)."""
    counters = {}
    for b in run["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if not b.get("error_occurred") and isinstance(b.get("ratio"), (int, float)):
            counters[row_name(b)] = b
    times = {name: 1 for name in counters}
    bars, largest = {}, 0
    for path, rows in typed_rows(times, counters).items():
        top = max(n for _, _, n, *_ in rows)
        largest = max(largest, top)
        for kind, op, n, who, _, _, _, ratio in rows:
            if n == top and ratio is not None:
                bars.setdefault((kind, op), {})[f"{short(path)} {who}"] = ratio
    return bars, largest


def draw():
    parser = ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run", metavar="RUN.json", help="the JSON of one pelkar_bench run")
    parser.add_argument("plot", metavar="PLOT.png", help="the picture to write")
    args = parser.parse_args()
    run = read_run(args.run)
    lines = series(rates(run))
    bars, largest = typed_bars(run)
    if not lines and not bars:
        raise Failure(f"{args.run} holds no reduce, reduce_fill_device or device_read rows with bytes/s to draw")
    try:
        import matplotlib
    except ImportError:
        raise Failure("drawing needs matplotlib (Debian: python3-matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [kind for kind, there in (("lines", lines), ("bars", bars)) if there]
    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 5.5 * len(panels)), squeeze=False)
    date = str(run["context"].get("date", ""))[:10]
    if bars:
        draw_bars(axes[panels.index("bars")][0], bars, largest, date)
    if lines:
        draw_lines(axes[0][0], lines, date)
    fig.tight_layout()
    try:
        fig.savefig(args.plot, dpi=110)
    except (OSError, ValueError) as e:  # ValueError: a format matplotlib cannot write
        raise Failure(f"cannot write {args.plot}: {getattr(e, 'strerror', None) or e}") from None


def draw_bars(ax, bars, largest, date):
    pairs = list(bars)
    who = sorted({label for ratios in bars.values() for label in ratios})
    width = 0.8 / len(who)
    for k, label in enumerate(who):
        xs = [i + (k - (len(who) - 1) / 2) * width for i, pair in enumerate(pairs) if label in bars[pair]]
        ax.bar(xs, [bars[pair][label] for pair in pairs if label in bars[pair]], width, label=label, color=f"C{k}")
    target = TYPED_TARGETS.get(largest)
    if target:
        ax.axhline(target, color="black", linestyle="--", linewidth=1, label=f"target {target}")
    ax.axhline(1, color="grey", linewidth=0.8)
    ax.set_xticks(range(len(pairs)))
    ax.set_xticklabels([f"{kind} {op}" for kind, op in pairs], rotation=60, ha="right", fontsize=7)
    ax.set_ylabel(f"× read ceiling at n = {largest} (median)")
    ax.set_title("pelkar: each element type and operator against its read ceiling" + (f", run of {date}" if date else ""))
    ax.grid(True, axis="y", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)


def draw_lines(ax, lines, date):
    colours = {}
    for (who, label), points in sorted(lines.items()):
        if who not in colours:
            colours[who] = f"C{len(colours)}"
        ns = sorted(points)
        style = {"reduce": "-o", "reduce, fill_device": "-s", "read ceiling": "--"}[label]
        ax.plot(ns, [points[n] for n in ns], style, color=colours[who], label=f"{who}: {label}",
                markersize=4, linewidth=1.5 if label != "read ceiling" else 1)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")  # from kilobytes, where launches dominate, to the ceilings
    ax.set_xlabel("n (32-bit elements)")
    ax.set_ylabel("GB/s read (medians)")
    ax.set_title("pelkar: sum reduction against each accelerator's read ceiling" + (f", run of {date}" if date else ""))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)


if __name__ == "__main__":
    main(draw)
