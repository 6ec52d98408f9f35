#!/usr/bin/env python3
"""Reads the JSON of one pelkar_bench run (--benchmark_format=json or
--benchmark_out) and prints its medians as a Markdown table with the ratios
that the figures are read by: reduce against the read ceiling and against the
OpenMP peer at the same thread count, and the host pass against the one-core
read ceiling. A ratio above 1 is better for reduce (or the host pass)."""
import json
import re
import sys


def medians(path):
    with open(path) as f:
        run = json.load(f)
    times = {}
    for b in run["benchmarks"]:
        name = b.get("run_name", b["name"])
        # With repetitions, only the median aggregate; without, the one run.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if "error_occurred" in b and b["error_occurred"]:
            times[name] = None
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        times[name] = b["real_time"] * scale
    return run["context"], times


def key(name):
    return re.sub(r"/(real_time|iterations:\d+)", "", name)


def main():
    context, raw = medians(sys.argv[1])
    t = {key(k): v for k, v in raw.items()}
    print("accelerators: " + context.get("accelerators", "?"))
    print()
    print("| benchmark | threads | median ms/pass | vs read ceiling | vs OpenMP peer |")
    print("|---|---|---|---|---|")
    for name, ms in t.items():
        m = re.match(r"reduce/host/(\d+)/threads:(\d+)$", name)
        if m:
            n, th = m.groups()
            ceiling = t.get(f"read_ceiling/{n}/threads:{th}")
            peer = t.get(f"openmp_simd/{n}/threads:{th}")
            ratio = lambda ref: f"{ref / ms:.2f}" if ms and ref else "-"
            print(f"| reduce host n={n} | {th} | {ms:.4f} | {ratio(ceiling)} | {ratio(peer)} |")
    for name, ms in t.items():
        m = re.match(r"(openmp_simd|read_ceiling)/(\d+)/threads:(\d+)$", name)
        if m:
            print(f"| {m.group(1)} n={m.group(2)} | {m.group(3)} | {ms:.4f} | | |")
    pass_ms = t.get("host_pass/16777216")
    one_core = t.get("read_ceiling/16777216/threads:1")
    if pass_ms and one_core:
        print(f"| host pass n=16777216 | 1 | {pass_ms:.4f} | {one_core / pass_ms:.2f} (one core) | |")
    for name, ms in t.items():
        if name.startswith("fixed_cost/"):
            print(f"| fixed cost n=1 on {name.split('/', 1)[1]} | | {ms:.4f} | | |")
        elif name.startswith("reduce/") and not name.startswith("reduce/host/"):
            shown = f"{ms:.4f}" if ms is not None else "refused (see the run's error)"
            print(f"| reduce {name.split('/', 1)[1]} | | {shown} | | |")


if __name__ == "__main__":
    main()
