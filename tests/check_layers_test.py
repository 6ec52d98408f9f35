#!/usr/bin/env python3
"""scripts/check-layers.py held to its rules: a table of (including part,
included part, rule broken or None), each rule by its exact words, and the
whole check over small trees of its own, so that a rule left out, a part
misread or an include resolved wrongly fails here.

    check_layers_test.py [ROOT]   (ROOT: the source tree, for the script)
"""
import io
import pathlib
import sys
import tempfile
import unittest
import types
import unittest.mock

SOURCE_ROOT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
# The checker is a script with a dash in its name, so it is loaded as a
# module by running its source in a module of its own.
CHECKER = SOURCE_ROOT / "scripts" / "check-layers.py"
layers = types.ModuleType("check_layers")
layers.__file__ = str(CHECKER)
sys.modules[layers.__name__] = layers
exec(compile(CHECKER.read_text(), str(CHECKER), "exec"), layers.__dict__)

PRIVATE = "the driver, the self-test library, the MPI part and the bench reach no back end's private header"
EACH_OTHER = "the back ends never include each other"

# (including part, included part, the rule broken, or None where the include may stand)
CASES = [
    # Within a part, and cpu/ from anywhere.
    ("engine", "engine", None),
    ("vulkan back end", "vulkan back end", None),
    ("engine", "cpu", None),
    ("runtime core", "cpu", None),
    ("host back end", "cpu", None),
    ("cpu", "runtime face", "cpu/ includes only the standard library and itself"),
    ("cpu", "engine", "cpu/ includes only the standard library and itself"),
    # The programs: public faces, the self-test and MPI faces, never a back end's private header.
    ("driver", "runtime face", None),
    ("driver", "engine face", None),
    ("driver", "self-test", None),
    ("bench", "vulkan face", None),
    ("bench", "opencl face", None),
    ("mpi", "mpi face", None),
    ("mpi face", "runtime face", None),
    ("driver", "vulkan back end", PRIVATE),
    ("bench", "opencl back end", PRIVATE),
    ("mpi face", "host back end", PRIVATE),
    ("self-test", "host back end", PRIVATE),
    ("driver", "engine", "the driver sees public faces only, not the engine"),
    ("bench", "back-end interface", "the bench sees public faces only, not the back-end interface"),
    ("examples", "runtime core", "the examples sees public faces only, not the runtime core"),
    ("mpi face", "mpi", "the mpi face sees public faces only, not the mpi"),
    # The engine: public faces only.
    ("engine", "runtime face", None),
    ("engine", "vulkan face", None),
    ("engine face", "runtime face", None),
    ("engine", "back-end interface", "the engine sees public faces only, not the back-end interface"),
    ("engine", "vulkan back end", "the engine sees public faces only, not the vulkan back end"),
    ("engine face", "engine", "the engine sees public faces only, not the engine"),
    ("engine", "self-test", "the engine sees public faces only, not the self-test"),
    # The runtime core knows no engine, driver or back end.
    ("runtime core", "runtime face", None),
    ("runtime core", "back-end interface", None),
    ("runtime face", "runtime core", None),
    ("back-end interface", "runtime face", None),
    ("runtime core", "engine face",
     "the runtime core knows no engine, driver or back end, but reaches the engine face"),
    ("runtime face", "host face", "the runtime core knows no engine, driver or back end, but reaches the host face"),
    ("back-end interface", "vulkan back end",
     "the runtime core knows no engine, driver or back end, but reaches the vulkan back end"),
    # A back end: the runtime's face, the back-end interface and its own folders.
    ("vulkan back end", "runtime face", None),
    ("vulkan back end", "back-end interface", None),
    ("vulkan back end", "vulkan face", None),
    ("host face", "runtime face", None),
    ("opencl face", "opencl back end", None),
    ("vulkan face", "back-end interface", "the vulkan face is public and cannot reach the back-end interface"),
    ("vulkan back end", "opencl back end", EACH_OTHER),
    ("opencl back end", "host face", EACH_OTHER),
    ("host face", "vulkan face", EACH_OTHER),
    ("vulkan back end", "engine", "the vulkan back end knows no engine or driver, but reaches the engine"),
    ("host face", "engine face", "the host face knows no engine or driver, but reaches the engine face"),
]

# (file of the tree, the part it belongs to)
PARTS = [
    ("accel/include/pelkar/accel.hpp", "runtime face"),
    ("accel/back_end/pelkar/back_end/device.hpp", "back-end interface"),
    ("accel/accelerator.cpp", "runtime core"),
    ("accel/vulkan/memory.cpp", "vulkan back end"),
    ("accel/vulkan/include/pelkar/vulkan_kernel.hpp", "vulkan face"),
    ("accel/host/include/pelkar/host_kernel.hpp", "host face"),
    ("reduction/reducer.cpp", "engine"),
    ("reduction/vulkan/reduce_kernel_build.cpp", "engine"),
    ("reduction/include/pelkar/reducer.hpp", "engine face"),
    ("selftest/report.cpp", "self-test"),
    ("mpi/include/pelkar/mpi.hpp", "mpi face"),
    ("mpi/allreduce.cpp", "mpi"),
    ("bench/vulkan/stream_kernel_build.cpp", "bench"),
    ("cpu/include/pelkar/cpu/vector_width.hpp", "cpu"),
    ("driver/main.cpp", "driver"),
]


def make_tree(root: pathlib.Path, files: dict) -> None:
    for name in ("host", "vulkan", "opencl"):
        (root / "accel" / name).mkdir(parents=True, exist_ok=True)
        (root / "accel" / name / "CMakeLists.txt").write_text("")
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


class Rules(unittest.TestCase):
    def setUp(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(pathlib.Path(root), {})
            layers.configure(pathlib.Path(root))

    def test_each_pair_of_parts_keeps_or_breaks_its_rule(self):
        for includer, included, rule in CASES:
            with self.subTest(includer=includer, included=included):
                self.assertEqual(layers.rule_broken(includer, included), rule)

    def test_each_file_is_of_its_part(self):
        for path, part in PARTS:
            with self.subTest(path=path):
                self.assertEqual(layers.part_of(pathlib.PurePosixPath(path)), part)


class WholeCheck(unittest.TestCase):
    """check-layers.py's main() over a tree, as test-all.sh runs it."""

    def run_on(self, files: dict):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            make_tree(root, files)
            layers.configure(root)
            with unittest.mock.patch("sys.stderr", new_callable=io.StringIO) as err, \
                 unittest.mock.patch("sys.stdout", new_callable=io.StringIO):
                status = layers.main()
            return status, err.getvalue()

    def test_a_tree_that_keeps_its_walls_passes(self):
        status, err = self.run_on({
            "accel/include/pelkar/accel.hpp": "#include <vector>\n",
            "accel/vulkan/memory.cpp": '#include "memory.hpp"\n#include <pelkar/back_end/device.hpp>\n',
            "accel/vulkan/memory.hpp": "#include <pelkar/accel.hpp>\n",
            "accel/back_end/pelkar/back_end/device.hpp": "#include <pelkar/accel.hpp>\n",
            "reduction/reducer.cpp": "#include <pelkar/accel.hpp>\n#include <pelkar/vulkan_kernel.hpp>\n",
            "accel/vulkan/include/pelkar/vulkan_kernel.hpp": "#include <cstdint>\n",
        })
        self.assertEqual((status, err), (0, ""))

    def test_an_include_across_a_wall_is_named_by_file_line_and_rule(self):
        # By a folder the build gives no engine target, by paths beside the
        # including file, and by a face seen through the back ends' folders.
        status, err = self.run_on({
            "accel/back_end/pelkar/back_end/device.hpp": "",
            "accel/vulkan/memory.hpp": "",
            "accel/opencl/include/pelkar/opencl_kernel.hpp": "",
            "reduction/reducer.cpp": "#include <vector>\n#include <pelkar/back_end/device.hpp>\n",
            "bench/streams.cpp": '// a comment\n\n#include "../accel/vulkan/memory.hpp"\n',
            "accel/vulkan/memory.cpp": "#include <pelkar/opencl_kernel.hpp>\n",
            # Found only beside the including file: no include folder is that deep.
            "accel/opencl/errors.hpp": "",
            "accel/vulkan/include/pelkar/vulkan_kernel.hpp": '#include "../../../opencl/errors.hpp"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(sorted(err.splitlines()), sorted([
            "check-layers: accel/vulkan/memory.cpp:1: includes pelkar/opencl_kernel.hpp (opencl face): " + EACH_OTHER,
            "check-layers: bench/streams.cpp:3: includes ../accel/vulkan/memory.hpp (vulkan back end): " + PRIVATE,
            "check-layers: reduction/reducer.cpp:2: includes pelkar/back_end/device.hpp (back-end interface): "
            "the engine sees public faces only, not the back-end interface",
            "check-layers: accel/vulkan/include/pelkar/vulkan_kernel.hpp:1: includes ../../../opencl/errors.hpp "
            "(opencl back end): " + EACH_OTHER,
            "check-layers: 4 include(s) across a wall",
        ]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
