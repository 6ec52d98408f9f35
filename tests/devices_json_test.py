#!/usr/bin/env python3
"""pelkar_devices --json: it parses, and says what the listing for people says.

Usage: devices_json_test.py <pelkar_devices> [emulator words...]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

COMMAND = sys.argv[2:] + [sys.argv[1]] if len(sys.argv) > 1 else []


def run(*arguments, **environment):
    env = dict(os.environ)
    env.pop("PELKAR_ACCELERATOR", None)
    env.update(environment)
    return subprocess.run(COMMAND + list(arguments), env=env, capture_output=True, text=True, timeout=120)


def listing(text):
    """The people's listing as [(path, kind, threads per tile, default)]."""
    found = []
    for line in text.splitlines():
        header = re.fullmatch(r"ACC[0-9]+: (\S+)( \(default\))?", line)
        if header:
            found.append([header[1], None, None, bool(header[2])])
        kind = re.fullmatch(r"    kind += (\S+)", line)
        if kind:
            found[-1][1] = kind[1]
        threads = re.fullmatch(r"    threads per tile += ([0-9]+)", line)
        if threads:
            found[-1][2] = int(threads[1])
    return [tuple(entry) for entry in found]


class DevicesJson(unittest.TestCase):
    def check_against_listing(self, **environment):
        shown = run(**environment)
        given = run("--json", **environment)
        self.assertEqual(given.returncode, shown.returncode, given.stderr)
        document = json.loads(given.stdout)
        self.assertEqual(
            [(a["path"], a["kind"], a["limits"]["threads_per_tile"], a["default"]) for a in document["accelerators"]],
            listing(shown.stdout))
        for a in document["accelerators"]:
            self.assertTrue(a["description"])
            self.assertGreater(a["limits"]["bytes_per_binding"], 0)
            self.assertGreaterEqual(a["limits"]["largest_allocation"], 4)
            self.assertTrue(all(isinstance(h["device_local"], bool) and h["size_bytes"] > 0 for h in a["heaps"]))
        # The warnings of the listing are the problems, and stay off stderr.
        warnings = [line.removeprefix("pelkar_devices: warning: ") for line in shown.stderr.splitlines()
                    if line.startswith("pelkar_devices: warning: ")]
        self.assertEqual(document["problems"], warnings)
        return document, given

    def test_matches_the_listing(self):
        document, given = self.check_against_listing()
        self.assertEqual(given.stderr, "")
        defaults = [a["path"] for a in document["accelerators"] if a["default"]]
        self.assertEqual(defaults, [document["default"]["path"]])
        self.assertTrue(document["default"]["chosen_by"].startswith("the first of"))

    @unittest.skipUnless(os.environ.get("PELKAR_TEST_OPENCL_BUILT") == "1",
                         "built without the OpenCL back end, which alone reads vendor files")
    def test_carries_problems_as_strings_however_they_are_spelt(self):
        with tempfile.TemporaryDirectory() as folder:
            library = '/nonexistent/lib"pelkar\\\t\u00e9.so'
            with open(os.path.join(folder, "broken.icd"), "w", encoding="utf-8") as file:
                file.write(library + "\n")
            document, given = self.check_against_listing(OCL_ICD_VENDORS=folder)
        self.assertEqual(given.stderr, "")
        self.assertEqual(len(document["problems"]), 1)
        # Quoted, each byte that is not printable ASCII escaped, as pelkar
        # shows any outside text.
        shown = "".join(chr(b) if 0x20 <= b < 0x7f and b not in b'"\\' else "\\x%02x" % b
                        for b in library.encode("utf-8"))
        self.assertIn('its library "' + shown + '"', document["problems"][0])

    def test_a_choice_that_names_none_has_no_default_and_says_why(self):
        document, given = self.check_against_listing(PELKAR_ACCELERATOR="gpu")
        self.assertEqual(given.returncode, 1)
        self.assertIsNone(document["default"])
        self.assertIn("PELKAR_ACCELERATOR", document["default_error"])
        self.assertFalse(any(a["default"] for a in document["accelerators"]))
        chosen, _ = self.check_against_listing(PELKAR_ACCELERATOR="host")
        self.assertEqual(chosen["default"], {"path": "host", "chosen_by": "PELKAR_ACCELERATOR=host"})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
