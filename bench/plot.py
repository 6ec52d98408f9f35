#!/usr/bin/env python3
"""Draws one pelkar_bench run (its JSON, --benchmark_out_format=json) as a PNG
of GB/s against n: one line per accelerator and plan (reduce, and
reduce_fill_device on the Vulkan and OpenCL devices), and dashed beside each
the accelerator's read ceiling (device_read on a Vulkan or OpenCL device; on
the host emulation the fastest read strategy of the same team). The title
carries the run's date.

usage: bench/plot.py RUN.json PLOT.png"""
import re
from collections import defaultdict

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
        m = re.match(r"(reduce|reduce_fill_device|device_read)/(.+)/(\d+)(?:/team:(\d+))?$", name)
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


def draw():
    parser = ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run", metavar="RUN.json", help="the JSON of one pelkar_bench run")
    parser.add_argument("plot", metavar="PLOT.png", help="the picture to write")
    args = parser.parse_args()
    run = read_run(args.run)
    lines = series(rates(run))
    if not lines:
        raise Failure(f"{args.run} holds no reduce, reduce_fill_device or device_read rows with bytes/s to draw")
    try:
        import matplotlib
    except ImportError:
        raise Failure("drawing needs matplotlib (Debian: python3-matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 5.5))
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
    date = str(run["context"].get("date", ""))[:10]
    ax.set_title("pelkar: sum reduction against each accelerator's read ceiling" + (f", run of {date}" if date else ""))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    try:
        fig.savefig(args.plot, dpi=110)
    except (OSError, ValueError) as e:  # ValueError: a format matplotlib cannot write
        raise Failure(f"cannot write {args.plot}: {getattr(e, 'strerror', None) or e}") from None


if __name__ == "__main__":
    main(draw)
