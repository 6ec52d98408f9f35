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
    # The JSON must be UTF-8; the listing for people shows a driver's bytes
    # as they are.
    errors = "strict" if "--json" in arguments else "replace"
    return subprocess.run(COMMAND + list(arguments), env=env, capture_output=True, text=True, errors=errors,
                          timeout=120)


# A figure of 2^53 or more is no cap, and null in JSON: readers that hold
# numbers as doubles would round it.
NO_CAP = 2 ** 53


def listing(text):
    """The people's listing as [(path, kind, limits, default)], the limits as
    --json gives them."""
    found = []
    figures = {"threads per tile": ("threads_per_tile", 1), "tiles per launch": ("tiles_per_launch", 1),
               "elements per binding": ("bytes_per_binding", 4), "largest allocation": ("largest_allocation", 1)}
    for line in text.splitlines():
        header = re.fullmatch(r"ACC[0-9]+: (\S+)( \(default\))?", line)
        if header:
            found.append([header[1], None, {}, bool(header[2])])
        kind = re.fullmatch(r"    kind += (\S+)", line)
        if kind:
            found[-1][1] = kind[1]
        figure = re.fullmatch(r"    ([a-z ]+?) += ([0-9]+).*", line)
        if figure and figure[1] in figures:
            key, scale = figures[figure[1]]
            value = int(figure[2]) * scale
            found[-1][2][key] = value if value < NO_CAP else None
    return [tuple(entry) for entry in found]


def limits_of(accelerator):
    return {key: accelerator["limits"][key]
            for key in ("threads_per_tile", "tiles_per_launch", "bytes_per_binding", "largest_allocation")}


class DevicesJson(unittest.TestCase):
    def check_against_listing(self, **environment):
        shown = run(**environment)
        given = run("--json", **environment)
        self.assertEqual(given.returncode, shown.returncode, given.stderr)
        document = json.loads(given.stdout)
        # Every figure as the listing shows it, or null where that is no cap;
        # bytes per binding to within the listing's whole elements.
        people = listing(shown.stdout)
        for entry in people:
            if entry[2]["bytes_per_binding"] is not None:
                entry[2]["bytes_per_binding"] //= 4
        given_limits = [limits_of(a) for a in document["accelerators"]]
        for limits in given_limits:
            if limits["bytes_per_binding"] is not None:
                limits["bytes_per_binding"] //= 4
        self.assertEqual(
            [(a["path"], a["kind"], limits, a["default"]) for a, limits in zip(document["accelerators"], given_limits)],
            people)
        for a in document["accelerators"]:
            self.assertTrue(a["description"])
            for value in a["limits"].values():
                self.assertTrue(value is None or (isinstance(value, int) and 0 < value < NO_CAP), a["limits"])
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

    def test_the_host_emulation_sets_no_cap_on_bindings_and_allocations(self):
        shown = run()
        if not re.search(r"\n    largest allocation   = 18446744073709551615 bytes", shown.stdout):
            self.skipTest("a 32-bit build, whose host emulation is capped by its size_t")
        document, _ = self.check_against_listing()
        host = next(a for a in document["accelerators"] if a["path"] == "host")
        self.assertIsNone(host["limits"]["bytes_per_binding"])
        self.assertIsNone(host["limits"]["largest_allocation"])

    @unittest.skipUnless(os.environ.get("PELKAR_TEST_OPENCL_BUILT") == "1",
                         "built without the OpenCL back end, which alone reads vendor files")
    def test_two_problems_are_two_strings(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in ("a.icd", "b.icd"):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
                    file.write("/nonexistent/libpelkar_" + name + ".so\n")
            document, given = self.check_against_listing(OCL_ICD_VENDORS=folder)
        self.assertEqual(given.stderr, "")
        self.assertEqual(len(document["problems"]), 2)
        for name, problem in zip(("a.icd", "b.icd"), document["problems"]):
            self.assertIn("libpelkar_" + name, problem)

    @unittest.skipUnless(os.environ.get("PELKAR_FAKE_ICD_LIBRARY"), "no test-only OpenCL driver in this build")
    def test_a_device_name_of_bytes_that_are_no_utf8_still_parses(self):
        with tempfile.TemporaryDirectory() as folder:
            vendor_file = os.path.join(folder, "fake.icd")
            with open(vendor_file, "w", encoding="utf-8") as file:
                file.write(os.environ["PELKAR_FAKE_ICD_LIBRARY"] + "\n")
            document, _ = self.check_against_listing(OCL_ICD_VENDORS=vendor_file, PELKAR_FAKE_ICD_FAILS="odd-name")
        fake = [a for a in document["accelerators"] if a["path"].startswith("opencl:")]
        self.assertEqual(len(fake), 1)
        self.assertTrue(fake[0]["description"].startswith("pelkar \ufffd\ufffd fake \ufffd device; "), fake[0])

    @unittest.skipUnless(os.environ.get("PELKAR_FAKE_ICD_LIBRARY"), "no test-only OpenCL driver in this build")
    def test_tiles_per_launch_of_a_device_with_32_bit_addresses(self):
        with tempfile.TemporaryDirectory() as folder:
            vendor_file = os.path.join(folder, "fake.icd")
            with open(vendor_file, "w", encoding="utf-8") as file:
                file.write(os.environ["PELKAR_FAKE_ICD_LIBRARY"] + "\n")
            document, _ = self.check_against_listing(OCL_ICD_VENDORS=vendor_file, PELKAR_FAKE_ICD_FAILS="")
        fake = next(a for a in document["accelerators"] if a["path"] == "opencl:0:0")
        # 250-thread tiles, and a global size of at most 2^32 - 1.
        self.assertEqual((fake["limits"]["threads_per_tile"], fake["limits"]["tiles_per_launch"]), (250, 17179869))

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
