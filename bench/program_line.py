#!/usr/bin/env python3
"""Runs pelkar_test_64 on the host emulation and pelkar_program_ceiling with
each read strategy, alternating, each a fresh process, and prints the GPU line
of every run, the medians, and the program's line against its ceiling: the
fastest strategy's median, measured in the same minutes and in the same
conditions (the values just made, the 100 host passes, then 100 passes over
the process's first array). pelkar_bench's rows cannot stand in for that
ceiling: they read many arrays in one process, and a process's first array
can read slower, whatever reads it.

usage: bench/program_line.py [--build DIR] [--program PATH] [--ceiling PATH] [--rounds N]"""
import os
import re
import statistics
import subprocess

from script_io import ArgumentParser, Failure, main

GPU_LINE = re.compile(r"GPU time = ([0-9.]+) ms")
# The x64 preset's build tree of this repository, wherever the script is started from.
DEFAULT_BUILD = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "x64"))


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no output"


def started(command, **options):
    """subprocess.run, with a program that cannot start or never ends as one line."""
    try:
        return subprocess.run(command, capture_output=True, text=True, **options)
    except OSError as e:
        raise Failure(f"cannot run {command[0]}: {e.strerror or e}") from None
    except subprocess.TimeoutExpired as e:
        raise Failure(f"{' '.join(command)} did not finish in {e.timeout:.0f} s") from None


def gpu_line(command, env):
    """One run's GPU line in ms; a run that fails or is not PASSED ends the script."""
    run = started(command, input="\n", env=env, timeout=600)
    found = GPU_LINE.search(run.stdout)
    if run.returncode != 0 or not found or "Result: PASSED" not in run.stdout:
        raise Failure(f"{' '.join(command)} exited {run.returncode} without a PASSED GPU line: "
                      f"{last_line(run.stderr or run.stdout)}")
    return float(found.group(1))


def strategies(ceiling):
    """The read strategies, as pelkar_program_ceiling's usage lists them."""
    usage = started([ceiling], timeout=60).stderr
    found = re.search(r"read strategies:(.*)", usage)
    if not found or not found.group(1).split():
        raise Failure(f"{ceiling} listed no read strategies: {last_line(usage)}")
    return found.group(1).split()


def runnable(path, what, option):
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise Failure(f"no {what} at {path}: build the x64 preset "
                      f"(cmake --preset x64 && cmake --build --preset x64) or give {option}")
    return path


def measure():
    parser = ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=DEFAULT_BUILD, help=f"the build tree (default: {DEFAULT_BUILD})")
    parser.add_argument("--program", help="the program (default: DIR/driver/pelkar_test_64)")
    parser.add_argument("--ceiling", help="pelkar_program_ceiling (default: DIR/bench/pelkar_program_ceiling)")
    parser.add_argument("--rounds", type=int, default=5, help="runs of each (default: 5)")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    program = runnable(args.program or os.path.join(args.build, "driver", "pelkar_test_64"),
                       "pelkar_test_64", "--build or --program")
    ceiling = runnable(args.ceiling or os.path.join(args.build, "bench", "pelkar_program_ceiling"),
                       "pelkar_program_ceiling", "--build or --ceiling")
    env = dict(os.environ, PELKAR_ACCELERATOR="host")
    names = strategies(ceiling)
    runs = {"program": [program]} | {name: [ceiling, name] for name in names}

    print(f"load average at the start: {os.getloadavg()[0]:.2f}")
    lines = {what: [] for what in runs}
    round_ratios = []
    for r in range(args.rounds):
        # Each round starts one later in the order, so that no run always follows the same one.
        order = list(runs)[r % len(runs):] + list(runs)[:r % len(runs)]
        this_round = {what: gpu_line(runs[what], env) for what in order}
        for what, ms in this_round.items():
            lines[what].append(ms)
        fastest = min(ms for what, ms in this_round.items() if what != "program")
        round_ratios.append(this_round["program"] / fastest)
        print(f"round {r + 1}: " + ", ".join(f"{what} {this_round[what]:.2f}" for what in runs) +
              f" ms; program / fastest read {round_ratios[-1]:.2f}")

    print("\n| GPU line, ms | runs | median |\n|---|---|---|")
    for what in runs:
        print(f"| {what} | {' '.join(f'{ms:.2f}' for ms in lines[what])} | {statistics.median(lines[what]):.2f} |")
    best = min(names, key=lambda name: statistics.median(lines[name]))
    program_median, best_median = statistics.median(lines["program"]), statistics.median(lines[best])
    print(f"\nprogram / ceiling ({best}), medians: {program_median / best_median:.2f}; "
          f"round by round: {' '.join(f'{x:.2f}' for x in round_ratios)}")


if __name__ == "__main__":
    main(measure)
