// The benchmark program's console around its report: --help and --version,
// the discovery warnings, the prompt, and the exit status. Kept apart from
// main() so that a test program can run it around a benchmark of its own.
#pragma once

#include <functional>
#include <ostream>

namespace pelkar::console {

// Writes the report to `out` and tells whether its verdict is PASSED.
using Benchmark = std::function<bool(std::ostream& out)>;

// Everything the program does, given its command line; returns the exit
// status: 0 for a written report whose verdict is PASSED, 1 for a FAILED
// verdict, a failed step or a report that could not be written.
int run_program(int argc, char** argv, const Benchmark& benchmark);

}  // namespace pelkar::console
