#!/usr/bin/env python3
"""The bench's edges: the scripts' tables from a small run, and every bad
input, unwritable output and failed run answered with one line and exit 1,
never a traceback or an empty table; program_line.py finds its build from
anywhere; and, given pelkar_bench, results it cannot write fail its run.

Usage: bench_scripts_test.py [pelkar_bench]
"""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1] / "bench"
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
BENCH_PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else None


def row(name, ms, aggregate="median", **fields):
    return dict(name=f"{name}/real_time_{aggregate}", run_name=f"{name}/real_time", run_type="aggregate",
                aggregate_name=aggregate, real_time=ms, time_unit="ms", **fields)


def reads(name, n, ms):
    return [row(name, ms, **{"bytes/s": 4 * n / (ms / 1e3)}), row(name, ms / 2, "mean")]


# A run as pelkar_bench writes it with repetitions: medians beside means that
# must not be read, a host team, and one OpenCL device.
N = 16777216
RUN = {
    "context": {"date": "2027-01-04T08:51:21+00:00", "accelerators": "host, opencl:0:0"},
    "benchmarks": reads(f"reduce/host/{N}/team:2", N, 1.0) + reads(f"read_one_stream/{N}/team:2", N, 0.8) +
    reads(f"read_four_streams/{N}/team:2", N, 0.9) + [row(f"openmp_simd/{N}/team:2", 2.0)] +
    reads("reduce/host/1048576/team:2", 1048576, 0.05) + reads("read_one_stream/1048576/team:2", 1048576, 0.04) +
    reads("reduce/opencl:0:0/1048576", 1048576, 0.5) + reads("device_read/opencl:0:0/1048576", 1048576, 0.4) +
    [dict(name="device_read/opencl:0:0/1048576/iterations:10/real_time", run_type="iteration", real_time=0.4,
          time_unit="ms", label="B256_uvec4_trip1_tiles64")],
}
NO_ROWS = {"context": {}, "benchmarks": [row("openmp_empty_region/team:2", 0.003)]}


def typed(name, reduce_ms, ceiling_ms, ratio, way="four_streams"):
    """A row reduce/<type>/<operator>/...: its time is the reduce's, its
    counters both medians and their ratio (not recomputed from the times,
    which a script must not do: the ratio is of the row's own medians)."""
    counters = {"reduce_ms": reduce_ms, "ceiling_ms": ceiling_ms, "ratio": ratio}
    return [row(name, reduce_ms, **counters), row(name, reduce_ms / 2, "mean", **counters),
            dict(name=f"{name}/iterations:10/manual_time", run_type="iteration", real_time=reduce_ms, time_unit="ms",
                 label=way, **counters)]


# Element types and operators: on the host at two sizes (the target holds at
# 2^26 only), a failed row, and OpenCL's fill-device plan; the host's rows
# come in an order unlike the table's.
M = 67108864
RUN["benchmarks"] += (
    typed(f"reduce/float/sum/host/{M}/team:2", 40.0, 20.0, 0.5) +
    typed(f"reduce/int32/min_position/host/{M}/team:2", 10.0, 9.0, 0.9) +
    typed(f"reduce/int32/min_position/host/{N}/team:2", 2.5, 2.0, 0.8) +
    [dict(row(f"reduce/int64/max/host/{M}/team:2", 0.0), error_occurred=True, error_message="wrong result")] +
    typed(f"reduce/uint32/sum/opencl:0:0/{M}/plan:fill_device", 8.0, 7.6, 0.95, "B256_uvec4_trip4_tiles1024") +
    typed(f"reduce/uint32/sum/opencl:0:0/{M}", 16.0, 8.0, 0.5, "B256_uvec4_trip4_tiles1024"))


class BenchScripts(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)

    def file(self, name, content):
        path = self.dir / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content if isinstance(content, str) else json.dumps(content))
        return str(path)

    def run_script(self, script, *arguments, stdout=subprocess.PIPE, unbuffered=False):
        env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
        if unbuffered:
            env["PYTHONUNBUFFERED"] = "1"
        return subprocess.run([sys.executable, str(script), *arguments], stdout=stdout, stderr=subprocess.PIPE,
                              text=True, env=env, timeout=120)

    def assert_refused(self, run, expected, usage=False):
        """Exit 1 and one line saying what went wrong, after the usage line if asked."""
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        lines = run.stderr.splitlines()
        self.assertTrue(lines, "nothing on standard error")
        self.assertRegex(lines[-1], expected)
        if usage:
            self.assertTrue(lines[0].startswith("usage: bench/"), run.stderr)
        else:
            self.assertEqual(len(lines), 1, run.stderr)

    def test_ratios_holds_each_reduce_against_its_own_ceiling(self):
        run = self.run_script(BENCH / "ratios.py", self.file("run.json", RUN))
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertIn(f"| {N} | 2 | 1.0000 | 0.8000 (one_stream) | 0.80 | - | - | 2.0000 | 2.00 |", lines)
        self.assertIn("| opencl:0:0 | 1048576 | default | 0.5000 | 0.4000 (B256_uvec4_trip1_tiles64) | 0.80 | - |",
                      lines)
        table = lines[lines.index("| accelerator | n | plan | reduce ms | read ceiling ms (way) | "
                                  "× ceiling | copy ceiling GB/s |"):]
        self.assertEqual(table[3], "")  # one table, unbroken, of the one device row and no typed row

    def test_summary_holds_each_reduce_to_its_target(self):
        run = self.run_script(BENCH / "ratios.py", "--summary", self.file("run.json", RUN))
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertIn("| 2^20 | 2 | 0.0500 | 0.0400 (one_stream) | 0.80 | ≥ 0.6 | met |", lines)
        self.assertIn("| 2^24 | 2 | 1.0000 | 0.8000 (one_stream) | 0.80 | ≥ 0.85 | not met |", lines)

    def test_typed_rows_are_held_against_their_own_ceilings(self):
        header = "| type | operator | n | team or plan | reduce ms | read ceiling ms (way) | × ceiling |"
        cases = [
            ("an operator below its target at 2^26", "--summary",
             "| float | sum | 2^26 | team 2 | 40.0000 | 20.0000 (four_streams) | 0.50 | ≥ 0.8 | not met |"),
            ("an operator at its target", "--summary",
             "| int32 | min_position | 2^26 | team 2 | 10.0000 | 9.0000 (four_streams) | 0.90 | ≥ 0.8 | met |"),
            ("no target below 2^26", "--summary",
             "| int32 | min_position | 2^24 | team 2 | 2.5000 | 2.0000 (four_streams) | 0.80 |  |  |"),
            ("a failed row", "--summary", "| int64 | max | 2^26 | team 2 | failed | - | - |  |  |"),
            ("the fill-device plan", "--summary", "| uint32 | sum | 2^26 | fill_device | 8.0000 | "
             "7.6000 (B256_uvec4_trip4_tiles1024) | 0.95 | ≥ 0.8 | met |"),
            ("the full tables too", None,
             "| int32 | min_position | 2^26 | team 2 | 10.0000 | 9.0000 (four_streams) | 0.90 |"),
        ]
        outputs = {}
        for flag in ("--summary", None):
            run = self.run_script(BENCH / "ratios.py", *([flag] if flag else []), self.file("run.json", RUN))
            self.assertEqual(run.returncode, 0, run.stderr)
            outputs[flag] = run.stdout.splitlines()
        for what, flag, expected in cases:
            with self.subTest(what):
                self.assertIn(expected, outputs[flag])
        for flag, lines in outputs.items():
            with self.subTest("in the order of the types, then the operators, then n", flag=flag):
                host = lines[lines.index("**host**, element types and operators") + 2:][:5]
                self.assertEqual([cells.split(" | ")[0:3] for cells in host[2:]],
                                 [["| int32", "min_position", "2^24"], ["| int32", "min_position", "2^26"],
                                  ["| int64", "max", "2^26"]])
                self.assertTrue(host[0].startswith(header), host)
            with self.subTest("no typed row in the other tables", flag=flag):
                self.assertFalse([line for line in lines if "uint32/sum" in line or "| float/" in line], lines)

    def test_ratios_refuses_what_it_cannot_read(self):
        cases = [
            ("no run", [], r"required: RUN\.json", True),
            ("two runs", ["a.json", "b.json"], r"unrecognized arguments: b\.json", True),
            ("a missing file", [str(self.dir / "missing.json")], r"cannot read .*missing\.json: No such file", False),
            ("a folder", [str(self.dir)], r"cannot read .*: Is a directory", False),
            ("not text", [self.file("binary.json", b"\xff\xfe\x00")], r"is not a pelkar_bench run \(not text\)", False),
            ("not JSON", [self.file("cut.json", '{"context": {')], r"is not JSON \(.*line 1 column 14\)", False),
            ("a list", [self.file("list.json", [])], r"is not a pelkar_bench run", False),
            ("a row without its time", [self.file("timeless.json", {"context": {}, "benchmarks": [{"name": "x"}]})],
             r": x has no real_time", False),
            ("an unknown time unit", [self.file("unit.json", {"context": {}, "benchmarks": [
                dict(row("reduce/host/1/team:2", 1.0), time_unit="min")]})], r"has no real_time in ns, us, ms or s",
             False),
            ("none of its rows", [self.file("openmp.json", NO_ROWS)], r"holds no reduce rows", False),
        ]
        for what, arguments, expected, usage in cases:
            with self.subTest(what):
                self.assert_refused(self.run_script(BENCH / "ratios.py", *arguments), expected, usage)

    def test_tables_that_cannot_be_written_fail(self):
        # Buffered, the write fails as the script ends; unbuffered, as it prints.
        for unbuffered in (False, True):
            with self.subTest(unbuffered=unbuffered), open("/dev/full", "w") as full:
                run = self.run_script(BENCH / "ratios.py", self.file("run.json", RUN), stdout=full,
                                      unbuffered=unbuffered)
                self.assert_refused(run, r"^bench/ratios\.py: cannot write to standard output: No space left on device$")

    def test_plot_refuses_what_it_cannot_draw(self):
        good, picture = self.file("run.json", RUN), str(self.dir / "plot.png")
        cases = [
            ("no picture", [good], r"required: PLOT\.png", True),
            ("a missing run", [str(self.dir / "missing.json"), picture], r"cannot read", False),
            ("not JSON", [self.file("cut.json", "[1,"), picture], r"is not JSON", False),
            ("none of its rows", [self.file("openmp.json", NO_ROWS), picture], r"holds no reduce, .* rows", False),
        ]
        if HAS_MATPLOTLIB:
            cases.append(("a folder that is not there", [good, str(self.dir / "no" / "plot.png")],
                          r"cannot write .*plot\.png: No such file", False))
        else:
            cases.append(("no matplotlib", [good, picture], r"needs matplotlib", False))
        for what, arguments, expected, usage in cases:
            with self.subTest(what):
                self.assert_refused(self.run_script(BENCH / "plot.py", *arguments), expected, usage)
        self.assertFalse((self.dir / "plot.png").exists())

    @unittest.skipUnless(HAS_MATPLOTLIB, "this interpreter has no matplotlib")
    def test_plot_draws_a_run(self):
        typed_only = {"context": RUN["context"],
                      "benchmarks": [b for b in RUN["benchmarks"] if b["name"].startswith("reduce/int32/")]}
        for what, content in (("the whole run", RUN), ("element types and operators only", typed_only)):
            with self.subTest(what):
                picture = self.dir / "plot.png"
                run = self.run_script(BENCH / "plot.py", self.file("run.json", content), str(picture))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
                picture.unlink()

    def test_plot_bars_are_each_rows_ratio_at_its_largest_n(self):
        sys.path.insert(0, str(BENCH))
        try:
            import plot
        finally:
            sys.path.pop(0)
        bars, largest = plot.typed_bars(RUN)
        self.assertEqual(largest, M)
        self.assertEqual(bars[("int32", "min_position")], {"host team 2": 0.9})  # not 2^24's 0.8
        self.assertEqual(bars[("uint32", "sum")], {"opencl:0:0 fill_device": 0.95, "opencl:0:0 default": 0.5})
        self.assertNotIn(("int64", "max"), bars)  # failed
        self.assertFalse([line for line in plot.series(plot.rates(RUN)) if "/" in line[0]])


# Stand-ins for the program and its ceiling, in a tree laid out as the
# repository's: the script and its module under bench/, the build under
# build/x64/.
PROGRAM = """#!/bin/sh
read line
echo "GPU time = 0.20 ms"
echo "Result: PASSED"
"""
CEILING = """#!/bin/sh
if [ $# -eq 0 ]; then echo "usage: pelkar_program_ceiling <read strategy>" >&2
  echo "read strategies: one_stream four_streams" >&2; exit 2; fi
echo "GPU time = 0.10 ms"
echo "Result: PASSED"
"""


class ProgramLine(unittest.TestCase):
    def setUp(self):
        self.tree = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tree)
        (self.tree / "bench").mkdir()
        for script in ("program_line.py", "script_io.py"):
            shutil.copy(BENCH / script, self.tree / "bench")
        self.stand_in("driver/pelkar_test_64", PROGRAM)
        self.stand_in("bench/pelkar_program_ceiling", CEILING)

    def stand_in(self, path, text):
        file = self.tree / "build" / "x64" / path
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_text(text)
        file.chmod(0o755)

    def run_line(self, *arguments):
        # Started from elsewhere than the tree, as from another folder of a checkout.
        return subprocess.run([sys.executable, str(self.tree / "bench" / "program_line.py"), *arguments],
                              capture_output=True, text=True, cwd=tempfile.gettempdir(), timeout=120)

    def test_finds_its_build_from_any_folder(self):
        run = self.run_line("--rounds", "2")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("program / ceiling (one_stream), medians: 2.00", run.stdout)

    def test_refuses_with_one_line(self):
        cases = [
            ("rounds of none", ["--rounds", "0"], None, r"--rounds must be at least 1", True),
            ("no build", ["--build", str(self.tree / "none")], None, r"no pelkar_test_64 at .*none/driver", False),
            ("a failed program", [], ("driver/pelkar_test_64", "#!/bin/sh\necho 'pelkar: broken' >&2\nexit 3\n"),
             r"pelkar_test_64 exited 3 without a PASSED GPU line: pelkar: broken$", False),
            ("a FAILED verdict", [], ("driver/pelkar_test_64", "#!/bin/sh\necho 'GPU time = 1 ms'\necho 'Result: FAILED'\n"),
             r"exited 0 without a PASSED GPU line: Result: FAILED$", False),
            ("a ceiling with no strategies", [], ("bench/pelkar_program_ceiling", "#!/bin/sh\necho usage >&2\nexit 2\n"),
             r"pelkar_program_ceiling listed no read strategies: usage$", False),
            ("a ceiling that cannot start", [], ("bench/pelkar_program_ceiling", "#!/nonexistent/sh\n"),
             r"cannot run .*pelkar_program_ceiling: No such file", False),
        ]
        for what, arguments, replaced, expected, usage in cases:
            with self.subTest(what):
                self.setUp()
                if replaced:
                    self.stand_in(*replaced)
                BenchScripts.assert_refused(self, self.run_line("--rounds", "1", *arguments), expected, usage)


@unittest.skipUnless(BENCH_PROGRAM, "no pelkar_bench given")
class BenchOutput(unittest.TestCase):
    ROW = "openmp_empty_region/team:2"  # one quick row
    LOST_FILE = r"^pelkar_bench: the results could not be written to /dev/full \(--benchmark_out\): No space left"

    def bench(self, *arguments, stdout=subprocess.PIPE, **environment):
        return subprocess.run([BENCH_PROGRAM, f"--benchmark_filter=^{self.ROW}", "--benchmark_min_time=0.001",
                               *arguments], stdout=stdout, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, **environment), timeout=300)

    def test_results_it_cannot_write_fail_the_run(self):
        with open("/dev/full", "w") as full:
            run = self.bench(stdout=full)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertRegex(run.stderr.splitlines()[-1], r"^pelkar_bench: the results could not be written to standard output")
        cases = [(f"--benchmark_out_format={format}", [f"--benchmark_out_format={format}"], {})
                 for format in ("json", "console", "csv")] + [("BENCHMARK_OUT", [], {"BENCHMARK_OUT": "/dev/full"})]
        for what, arguments, environment in cases:
            with self.subTest(what):
                if not environment:
                    arguments = ["--benchmark_out=/dev/full", *arguments]
                run = self.bench(*arguments, **environment)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertRegex(run.stderr.splitlines()[-1], self.LOST_FILE)
                self.assertNotIn(self.ROW, run.stdout)  # stopped before the benchmarks ran

    def test_a_typed_row_reports_its_ceiling_and_ratio(self):
        # The smallest host row: its medians, their ratio as ceiling / reduce,
        # and the way the ceiling took.
        self.ROW = "reduce/uint32/min/host/1048576/team:2"
        with tempfile.TemporaryDirectory() as folder:
            out = Path(folder) / "run.json"
            run = self.bench(f"--benchmark_out={out}", "--benchmark_out_format=json")
            self.assertEqual(run.returncode, 0, run.stderr)
            [result] = json.loads(out.read_text())["benchmarks"]
        self.assertNotIn("error_occurred", result)
        self.assertGreater(result["reduce_ms"], 0)
        self.assertAlmostEqual(result["ratio"], result["ceiling_ms"] / result["reduce_ms"], places=6)
        self.assertRegex(result["label"], r"^[a-z_0-9]+( on \d+)?$")
        self.assertEqual(result["bytes"], 4 * 1048576)

    def test_each_format_reaches_its_file(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = [("json", lambda text: json.loads(text)["benchmarks"][0]["run_name"].startswith(self.ROW)),
                     ("csv", lambda text: f'\n"{self.ROW}/real_time",' in text),
                     ("console", lambda text: re.search(rf"^{self.ROW}/real_time +[0-9.]+ ns", text, re.M))]
            for format, holds_the_row in cases:
                with self.subTest(format):
                    out = Path(folder) / f"run.{format}"
                    run = self.bench(f"--benchmark_out={out}", f"--benchmark_out_format={format}")
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertTrue(holds_the_row(out.read_text()), out.read_text())


if __name__ == "__main__":
    unittest.main()
