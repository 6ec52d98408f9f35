#!/usr/bin/env python3
"""Draws one pelkar_bench run (its JSON, --benchmark_out_format=json) as a PNG
of GB/s against n: one line per accelerator and plan (reduce, and
reduce_fill_device on the Vulkan devices), and dashed beside each the
accelerator's read ceiling (device_read on a Vulkan device; on the host
emulation the fastest read strategy of the same team).

    python3 bench/plot.py run.json plot.png"""
import json
import re
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def rates(path):
    """(series, n) -> median GB/s, from the runs' bytes/s counters."""
    with open(path) as f:
        run = json.load(f)
    seen = defaultdict(list)
    for b in run["benchmarks"]:
        if b.get("error_occurred") or "bytes/s" not in b:
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/(real_time|manual_time|iterations:\d+)", "", b.get("run_name", b["name"]))
        seen[name].append(b["bytes/s"] / 1e9)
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


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    lines = series(rates(sys.argv[1]))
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
    ax.set_title("pelkar: sum reduction against each accelerator's read ceiling")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
