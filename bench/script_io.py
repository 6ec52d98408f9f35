"""What the bench scripts share at their edges: reading a pelkar_bench run's
JSON with every fault named in one line, usage errors, and standard output
checked, so that bad input, a full disk or a closed pipe end in one line on
standard error and exit 1, never a traceback or a table quietly lost."""
import argparse
import json
import os
import re
import sys

SCRIPT = "bench/" + os.path.basename(sys.argv[0])  # as the usage lines name it
TIME_UNITS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}  # to ms
WRITTEN_BY = "pelkar_bench --benchmark_out=FILE --benchmark_out_format=json"


class Failure(Exception):
    """One line for standard error; the script then exits 1."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse's usage line and error, with exit 1 as every other failure."""

    def __init__(self, **options):
        super().__init__(prog=SCRIPT, **options)

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: {message}\n")


def row_name(benchmark):
    """A row's name without libbenchmark's suffixes, which the repetitions and
    the medians share."""
    return re.sub(r"/(real_time|manual_time|iterations:\d+)", "", benchmark.get("run_name", benchmark["name"]))


def read_run(path):
    """The run's JSON object, its context and rows checked for what the
    scripts read."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise Failure(f"cannot read {path}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise Failure(f"{path} is not a pelkar_bench run (not text); {WRITTEN_BY} writes one") from None
    try:
        run = json.loads(text)
    except json.JSONDecodeError as e:
        raise Failure(f"{path} is not JSON ({e.msg}, line {e.lineno} column {e.colno}); "
                      f"{WRITTEN_BY} writes a run") from None
    if not isinstance(run, dict) or not isinstance(run.get("context"), dict) \
            or not isinstance(run.get("benchmarks"), list):
        raise Failure(f"{path} is not a pelkar_bench run (no \"context\" and \"benchmarks\"); {WRITTEN_BY} writes one")
    for i, b in enumerate(run["benchmarks"]):
        name = b.get("name") if isinstance(b, dict) else None
        if not isinstance(name, str):
            raise Failure(f"{path}: benchmark {i} has no name")
        if b.get("error_occurred"):
            continue
        if b.get("time_unit") not in TIME_UNITS or not isinstance(b.get("real_time"), (int, float)):
            raise Failure(f"{path}: {name} has no real_time in ns, us, ms or s")
    return run


def main(body):
    """Runs body() and ends the script as its callers expect: exit 0 only when
    everything it printed reached standard output."""
    try:
        body()
        sys.stdout.flush()
        return
    except Failure as e:
        message, code = str(e), 1
    except BrokenPipeError:
        message, code = None, 1  # the reader left (`| head`): nothing to tell it
    except OSError as e:
        message, code = f"cannot write to standard output: {e.strerror or e}", 1
    except KeyboardInterrupt:
        message, code = None, 130
    try:
        sys.stdout.flush()  # what was printed before the failure is kept
    except OSError:
        # Else what is still buffered fails again as the interpreter exits.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    if message:
        print(f"{SCRIPT}: {message}", file=sys.stderr)
    sys.exit(code)
