#!/usr/bin/env python3
"""scripts/test-all.sh and scripts/install-deps.sh: --help answers, and an
unknown argument is refused, before either starts its work.

The first command each script runs (python3 for test-all.sh; dpkg, apt-get
or sudo for install-deps.sh) is replaced on PATH by a stand-in that leaves a
mark and fails, so that a script that starts shows it and stops, having
built or installed nothing.

Usage: scripts_arguments_test.py <source folder>
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
STAND_INS = ("python3", "cmake", "dpkg", "dpkg-query", "apt-get", "sudo")

# (script, arguments, exit status, what standard output starts with, whether
# the script starts its work). A status of 2 is a refusal of the first
# argument that is no option. The runs that start show that the stand-ins
# see a start.
CASES = [
    ("test-all.sh", [], 1, "", True),
    ("test-all.sh", ["--help"], 0, "usage: scripts/test-all.sh [--help]\n", False),
    ("test-all.sh", ["-h"], 0, "usage: scripts/test-all.sh", False),
    ("test-all.sh", ["--help", "--bogus"], 0, "usage: scripts/test-all.sh", False),
    ("test-all.sh", ["--bogus"], 2, "", False),
    ("test-all.sh", ["--bogus", "--help"], 2, "", False),
    ("install-deps.sh", [], 1, "", True),
    ("install-deps.sh", ["--help"], 0, "usage: scripts/install-deps.sh [--list | --help]\n", False),
    ("install-deps.sh", ["-h"], 0, "usage: scripts/install-deps.sh", False),
    ("install-deps.sh", ["--list"], 0, "build-essential\ncmake\n", False),
    ("install-deps.sh", ["--list", "--bogus"], 0, "build-essential\n", False),
    ("install-deps.sh", ["--bogus"], 2, "", False),
    ("install-deps.sh", ["list"], 2, "", False),
    ("install-deps.sh", ["--bogus", "--list"], 2, "", False),
]


class ScriptArguments(unittest.TestCase):
    def test_help_answers_and_an_unknown_argument_is_refused_before_any_work(self):
        for script, arguments, status, out, starts in CASES:
            with self.subTest(script=script, arguments=arguments), tempfile.TemporaryDirectory() as folder:
                mark = pathlib.Path(folder, "started")
                for name in STAND_INS:
                    stand_in = pathlib.Path(folder, name)
                    stand_in.write_text(f'#!/bin/sh\necho "$0 $*" >> "{mark}"\nexit 1\n')
                    stand_in.chmod(0o755)
                env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
                run = subprocess.run(["/bin/bash", str(SOURCE / "scripts" / script)] + arguments, env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertTrue(run.stdout.startswith(out), run.stdout)
                self.assertEqual(mark.exists(), starts, mark.read_text() if mark.exists() else "nothing started")
                if status == 2:
                    self.assertEqual(run.stdout, "")
                    refused = arguments[0]
                    refusal = f'{script}: unknown argument "{refused}"; see scripts/{script} --help\n'
                    self.assertEqual(run.stderr, refusal)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
