#!/usr/bin/env python3
"""Reads the JSON of one pelkar_bench run (--benchmark_out=FILE
--benchmark_out_format=json, with repetitions) and prints its medians as
Markdown tables with the ratios the figures are read by. The read ceiling of
a size and team is the fastest of the read strategies in the same run, up
to 2^20 also read by 1, 2, 4 or 8 of the team (`/members:M`), as the host
emulation runs a small launch on fewer workers than it may use.

- reduce: "× ceiling" is ceiling time / reduce time (1 = at the limit,
  target >= 0.85 at 2^24 and 2^26, >= 0.6 at 2^20); "× layout" is the same
  against the fastest layout_read_* way, the default plan's layout read with
  no kernel work (what reduce can reach on that layout); "× OpenMP" is OpenMP time /
  reduce time (above 1: reduce is faster).
- the driver's loop (the program's sides and sequence): time per pass / the
  ceiling's time at 2^24 (target <= 1.3), beside the same loop without the
  host passes before it,
  and its first pass / a later one (target <= 1.5); beside it the same loop
  with the fastest read strategy over a copy made just before
  (fresh_read_loop_*), which shows what a fresh array's first passes cost on
  the machine itself, and with the fastest way of reading the default plan's
  layout (fresh_layout_loop_*).
- fixed cost: reduce at 2^16 / OpenMP's `parallel for simd` at 2^16 (one
  parallel region doing the same work; target <= 1.2), and the empty region.
- the host pass: one-core ceiling time / host pass time (no target).
- every other accelerator, each plan (default, fill_device): ceiling time /
  reduce time, the ceiling being device_read at the same n on that device
  (target for fill_device on lavapipe: >= 0.8 at 2^24 and 2^26).

- every element type and operator (rows reduce/<type>/<operator>/...): the
  row's own ratio, the median of its ceiling passes / the median of its
  reduce passes, timed in turn in the same row (bench/way_choice.hpp), the
  ceiling being the accelerator's read over the same bytes (way in brackets;
  target >= 0.8 at 2^26).

With --summary, one table per accelerator instead, the one of
docs/performance.md: each reduce against its ceiling beside its target and
whether it is met, and for the host emulation the loop's and the fixed
cost's targets; then one table per accelerator of the element types and
operators.

usage: bench/ratios.py [--summary] RUN.json"""
import re
from collections import defaultdict

from script_io import TIME_UNITS, ArgumentParser, Failure, main, read_run, row_name


def medians(run):
    times, counters, labels = {}, {}, {}
    for b in run["benchmarks"]:
        if b.get("label"):  # aggregates leave it out
            labels[row_name(b)] = b["label"]
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = row_name(b)
        if b.get("error_occurred"):
            times[name] = None
            continue
        times[name] = b["real_time"] * TIME_UNITS[b["time_unit"]]
        counters[name] = dict(b, label=labels.get(name, b.get("label", "")))
    return run["context"], times, counters


# The element types of the rows reduce/<type>/<operator>/<path>/<n>, in the
# order of <pelkar/accel.hpp>; no accelerator's path is one of them.
TYPES = ("int32", "uint32", "int64", "uint64", "float", "double")
OPERATORS = ("sum", "widened_sum", "min", "max", "min_position", "max_position")
TYPED = re.compile(r"reduce/(" + "|".join(TYPES) + r")/(\w+)/(.+?)/(\d+)(?:/team:(\d+))?(?:/plan:(\w+))?$")
NOT_TYPED = "(?!(?:" + "|".join(TYPES) + ")/)"
TYPED_TARGETS = {1 << 26: 0.8}


def typed_rows(t, c):
    """{accelerator path: [(type, operator, n, team or plan, reduce ms,
    ceiling ms, way, ratio)]}, in the order of the types, the operators and
    n; a failed row has None for its figures."""
    rows = defaultdict(list)
    for name, ms in t.items():
        m = TYPED.match(name)
        if not m:
            continue
        kind, op, path, n, team, plan = m.groups()
        counters = c.get(name, {})
        reduce_ms, ceiling_ms, ratio = (counters.get(k) if ms else None for k in ("reduce_ms", "ceiling_ms", "ratio"))
        who = f"team {team}" if team else (plan or "default")
        rows[path].append((kind, op, int(n), who, reduce_ms, ceiling_ms, counters.get("label", ""), ratio))
    order = lambda r: (TYPES.index(r[0]), OPERATORS.index(r[1]) if r[1] in OPERATORS else len(OPERATORS), r[2], r[3])
    return {path: sorted(found, key=order) for path, found in rows.items()}


def figure(value, digits=4):
    return f"{value:.{digits}f}" if value is not None else "failed"


def print_typed(context, t, c, summary):
    """One table per accelerator of the element types and operators, each
    row's reduce against its own ceiling."""
    for path, rows in sorted(typed_rows(t, c).items()):
        about = context.get(f"accelerator {path}", "")
        print(f"\n**{path}**, element types and operators" + (f": {about}" if about else "") + "\n")
        print("| type | operator | n | team or plan | reduce ms | read ceiling ms (way) | × ceiling |"
              + (" target | met |" if summary else ""))
        print("|---|---|---|---|---|---|---|" + ("---|---|" if summary else ""))
        for kind, op, n, who, reduce_ms, ceiling_ms, way, ratio in rows:
            line = (f"| {kind} | {op} | {power_name(n)} | {who} | {figure(reduce_ms)} | "
                    f"{figure(ceiling_ms) + (f' ({way})' if way else '') if ceiling_ms is not None else '-'} | "
                    f"{figure(ratio, 2) if ratio is not None else '-'} |")
            if summary:
                line += " " + " | ".join(verdict(ratio, TYPED_TARGETS.get(n), True)) + " |"
            print(line)


def print_tables():
    parser = ArgumentParser(description=__doc__.split("\n\n")[0],
                            epilog="The tables' ratios are explained at the top of this script.")
    parser.add_argument("--summary", action="store_true", help="one table per accelerator, with the targets")
    parser.add_argument("run", metavar="RUN.json", help="the JSON of one pelkar_bench run")
    args = parser.parse_args()
    path = args.run
    context, t, c = medians(read_run(path))
    if not any(re.match(r"(reduce|reduce_fill_device)/", name) for name in t):
        raise Failure(f"{path} holds no reduce rows to hold against a ceiling "
                      "(was its --benchmark_filter one that leaves them out?)")
    ceiling, ceiling_how = {}, {}
    layout, layout_how = {}, {}
    for name, ms in t.items():
        for pattern, best, how in ((r"read_(\w+)/(\d+)/team:(\d+)(?:/members:(\d+))?$", ceiling, ceiling_how),
                                   (r"layout_read_(\w+)/(\d+)/team:(\d+)()$", layout, layout_how)):
            m = re.match(pattern, name)
            if m and ms:
                key = (int(m.group(2)), int(m.group(3)))
                if key not in best or ms < best[key]:
                    best[key], how[key] = ms, m.group(1) + (f" on {m.group(4)}" if m.group(4) else "")
    if args.summary:
        print_summary(context, t, c, ceiling, ceiling_how)
        return print_typed(context, t, c, True)
    print("accelerators: " + context.get("accelerators", "?"))
    rows = []
    for name, ms in t.items():
        m = re.match(r"reduce/host/(\d+)/team:(\d+)$", name)
        if m:
            rows.append((int(m.group(2)), int(m.group(1)), ms))
    if rows:
        print()
        print("| n | team | reduce ms | read ceiling ms (fastest strategy) | × ceiling | "
              "layout read ms (fastest way) | × layout | OpenMP simd ms | × OpenMP |")
        print("|---|---|---|---|---|---|---|---|---|")
    for team, n, ms in sorted(rows):
        ceil = ceiling.get((n, team))
        peer = t.get(f"openmp_simd/{n}/team:{team}")
        ratio = lambda ref: f"{ref / ms:.2f}" if ms and ref else "-"
        shown = f"{ms:.4f}" if ms else "failed"
        ceil_s = f"{ceil:.4f} ({ceiling_how[(n, team)]})" if ceil else "-"
        peer_s = f"{peer:.4f}" if peer else "-"
        lay = layout.get((n, team))
        lay_s = f"{lay:.4f} ({layout_how[(n, team)]})" if lay else "-"
        print(f"| {n} | {team} | {shown} | {ceil_s} | {ratio(ceil)} | {lay_s} | {ratio(lay)} | "
              f"{peer_s} | {ratio(peer)} |")
    measures = []
    fresh, fresh_layout = {}, {}
    for name, ms in t.items():
        for pattern, best in ((r"fresh_read_loop_(\w+)/team:(\d+)$", fresh),
                              (r"fresh_layout_loop_(\w+)/team:(\d+)$", fresh_layout)):
            m = re.match(pattern, name)
            if m and ms and (int(m.group(2)) not in best or ms < t[best[int(m.group(2))]]):
                best[int(m.group(2))] = name
    for name, ms in sorted(t.items()):
        m = re.match(r"driver_loop/host/team:(\d+)$", name)
        if m and ms:
            team = int(m.group(1))
            per_pass = ms / 100
            first, later = c[name].get("first_pass_ms"), c[name].get("later_pass_ms")
            ceil = ceiling.get((16777216, team))
            if ceil:
                measures.append(f"| driver loop, time per pass | {team} | {per_pass:.4f} ms | "
                                f"{per_pass / ceil:.2f} × ceiling time |")
            if first and later:
                measures.append(f"| driver loop, first pass / later | {team} | {first:.4f} / {later:.4f} ms | "
                                f"{first / later:.2f} |")
            alone = t.get(f"driver_loop_skipping_host_pass/host/team:{team}")
            if alone:
                measures.append(f"| driver loop without the host passes before it, time per pass | {team} | "
                                f"{alone / 100:.4f} ms | driver loop {ms / alone:.2f} × it |")
            for what, best, prefix in (("fresh read loop", fresh, "fresh_read_loop_"),
                                       ("fresh layout loop", fresh_layout, "fresh_layout_loop_")):
                if team not in best:
                    continue
                read = best[team]
                read_pass = t[read] / 100
                r_first, r_later = c[read].get("first_pass_ms"), c[read].get("later_pass_ms")
                how = read.split("/")[0].replace(prefix, "")
                measures.append(f"| {what} ({how}), time per pass | {team} | {read_pass:.4f} ms | "
                                f"driver loop {per_pass / read_pass:.2f} × it |")
                if r_first and r_later:
                    measures.append(f"| {what}, first pass / later | {team} | {r_first:.4f} / {r_later:.4f} ms | "
                                    f"{r_first / r_later:.2f} |")
    for name, ms in sorted(t.items()):
        m = re.match(r"openmp_empty_region/team:(\d+)$", name)
        if m and ms:
            team = int(m.group(1))
            fixed = t.get(f"reduce/host/65536/team:{team}")
            peer = t.get(f"openmp_simd/65536/team:{team}")
            measures.append(f"| empty OpenMP region | {team} | {ms * 1e3:.2f} µs | |")
            if fixed and peer:
                measures.append(f"| reduce 2^16 / OpenMP simd 2^16 | {team} | "
                                f"{fixed * 1e3:.2f} / {peer * 1e3:.2f} µs | {fixed / peer:.2f} |")
    pass_ms, one_core = t.get("host_pass/16777216"), ceiling.get((16777216, 1))
    if pass_ms and one_core:
        measures.append(f"| host pass 2^24 vs one-core ceiling | 1 | {pass_ms:.4f} ms | {one_core / pass_ms:.2f} |")
    for name, ms in t.items():
        if name.startswith("fixed_cost/"):
            if ms:
                measures.append(f"| fixed cost n=1 on {name.split('/', 1)[1]} | | {ms * 1e3:.2f} µs | |")
    if measures:
        print()
        print("| measure | team | median | ratio |")
        print("|---|---|---|---|")
        print("\n".join(measures))
    device_table(t, c)
    print_typed(context, t, c, False)


def device_table(t, c):
    """Every other accelerator: each plan's reduce against that device's own
    read ceiling (device_read, the fastest way of streaming it found) at the
    same n, and its copy ceiling beside it."""
    rows = []
    for name, ms in t.items():
        m = re.match(r"(reduce|reduce_fill_device)/(?!host/)" + NOT_TYPED + r"(.+)/(\d+)$", name)
        if m:
            rows.append((m.group(2), int(m.group(3)), m.group(1), ms))
    if not rows:
        return
    print()
    print("| accelerator | n | plan | reduce ms | read ceiling ms (way) | × ceiling | copy ceiling GB/s |")
    print("|---|---|---|---|---|---|---|")
    for path, n, plan, ms in sorted(rows):
        read = t.get(f"device_read/{path}/{n}")
        copy = t.get(f"device_copy/{path}/{n}")
        way = c.get(f"device_read/{path}/{n}", {}).get("label", "")
        shown = f"{ms:.4f}" if ms else "failed"
        read_s = f"{read:.4f} ({way})" if read else "-"
        ratio = f"{read / ms:.2f}" if ms and read else "-"
        copy_s = f"{2 * 4 * n / copy / 1e6:.2f}" if copy else "-"
        plan_name = "fill_device" if plan == "reduce_fill_device" else "default"
        print(f"| {path} | {n} | {plan_name} | {shown} | {read_s} | {ratio} | {copy_s} |")


# (n, lowest ratio) of each target the page holds reduce to; a device's are
# its fill_device plan's.
HOST_TARGETS = {1 << 20: 0.6, 1 << 24: 0.85, 1 << 26: 0.85}
LAVAPIPE_TARGETS = {1 << 24: 0.8, 1 << 26: 0.8}


def power_name(n):
    for k in range(33):
        for offset, text in ((0, ""), (-1, " − 1"), (1, " + 1")):
            if n == (1 << k) + offset and k >= 2:
                return f"2^{k}{text}"
    return str(n)


def verdict(value, target, at_least):
    if value is None or target is None:
        return "", ""
    met = value >= target if at_least else value <= target
    return ("≥ " if at_least else "≤ ") + f"{target}", "met" if met else "not met"


def print_summary(context, t, c, ceiling, ceiling_how):
    """One table per accelerator: n, team or plan, reduce, its ceiling, the
    ratio, the target and whether it is met."""
    header = "| n | {} | reduce ms | read ceiling ms (way) | × ceiling | target | met |\n|---|---|---|---|---|---|---|"
    host = sorted((int(m[2]), int(m[1]), ms) for name, ms in t.items()
                  if (m := re.match(r"reduce/host/(\d+)/team:(\d+)$", name)))
    if host:
        print(f"**host**: {context.get('accelerator host', 'the host emulation')}\n")
        print(header.format("team"))
        for team, n, ms in host:
            ceil = ceiling.get((n, team))
            ratio = ceil / ms if ceil and ms else None
            target, met = verdict(ratio, HOST_TARGETS.get(n), True)
            print(f"| {power_name(n)} | {team} | {f'{ms:.4f}' if ms else 'failed'} | "
                  f"{f'{ceil:.4f} ({ceiling_how[(n, team)]})' if ceil else '-'} | "
                  f"{f'{ratio:.2f}' if ratio else '-'} | {target} | {met} |")
        measures = []
        for team in sorted({team for team, _, _ in host}):
            loop = t.get(f"driver_loop/host/team:{team}")
            ceil = ceiling.get((1 << 24, team))
            if loop and ceil:
                ratio = loop / 100 / ceil
                measures.append(f"| driver loop, a pass / the ceiling's time at 2^24 | {team} | "
                      f"{loop / 100:.4f} / {ceil:.4f} ms | {ratio:.2f} | {' | '.join(verdict(ratio, 1.3, False))} |")
            first = c.get(f"driver_loop/host/team:{team}", {}).get("first_pass_ms")
            later = c.get(f"driver_loop/host/team:{team}", {}).get("later_pass_ms")
            if first and later:
                measures.append(f"| driver loop, first pass / a later one | {team} | {first:.4f} / {later:.4f} ms | "
                      f"{first / later:.2f} | {' | '.join(verdict(first / later, 1.5, False))} |")
            fixed, peer = t.get(f"reduce/host/65536/team:{team}"), t.get(f"openmp_simd/65536/team:{team}")
            if fixed and peer:
                measures.append(f"| reduce 2^16 / OpenMP `parallel for simd` 2^16 | {team} | "
                      f"{fixed * 1e3:.2f} / {peer * 1e3:.2f} µs | {fixed / peer:.2f} | "
                      f"{' | '.join(verdict(fixed / peer, 1.2, False))} |")
        if measures:
            print("\n| measure | team | figures | ratio | target | met |\n|---|---|---|---|---|---|")
            print("\n".join(measures))
    devices = sorted({m[2] for name in t
                      if (m := re.match(r"(reduce|reduce_fill_device)/(?!host/)" + NOT_TYPED + r"(.+)/\d+$", name))})
    for path in devices:
        about = context.get(f"accelerator {path}", "")
        targets = LAVAPIPE_TARGETS if about.startswith("llvmpipe") else {}
        print(f"\n**{path}**: {about or 'no description in the run'}\n")
        print(header.format("plan"))
        rows = sorted((int(m[3]), m[1] == "reduce_fill_device", ms) for name, ms in t.items()
                      if (m := re.match(r"(reduce|reduce_fill_device)/" + NOT_TYPED + r"(.+)/(\d+)$", name)) and m[2] == path)
        for n, fill, ms in rows:
            read = t.get(f"device_read/{path}/{n}")
            way = c.get(f"device_read/{path}/{n}", {}).get("label", "")
            ratio = read / ms if read and ms else None
            target, met = verdict(ratio, targets.get(n) if fill else None, True)
            print(f"| {power_name(n)} | {'fill_device' if fill else 'default'} | {f'{ms:.4f}' if ms else 'failed'} | "
                  f"{f'{read:.4f} ({way})' if read else '-'} | {f'{ratio:.2f}' if ratio else '-'} | {target} | {met} |")


if __name__ == "__main__":
    main(print_tables)
