// The benchmark program's own console around a benchmark made to fail, for
// run_program_test: PELKAR_TEST_PROGRAM_HOOK chooses how.
//   wrong-sum  the real benchmark, with launch 37 of the host emulation made
//              to sum wrong (run it with PELKAR_ACCELERATOR=host)
//   throws     a report cut short by an exception that is no runtime_exception
//   (unset)    the real benchmark, as pelkar_test_64 runs it
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>

#include <pelkar/selftest.hpp>
#include "accel/host/testing.hpp"
#include "console.hpp"

int main(int argc, char** argv) {
    const char* hook = std::getenv("PELKAR_TEST_PROGRAM_HOOK");
    const std::string_view chosen = hook ? hook : "";
    if (chosen == "throws")
        return pelkar::console::run_program(argc, argv, [](std::ostream& out) -> bool {
            out << "Reducing 16777216 elements" << std::endl;
            throw std::system_error(EAGAIN, std::generic_category(), "thread creation");
        });
    if (chosen == "wrong-sum") {
        pelkar::host::testing::corrupt_nth_launch(37);
    } else if (!chosen.empty()) {
        std::fprintf(stderr, "hooked program: unknown PELKAR_TEST_PROGRAM_HOOK \"%s\"\n", hook);
        return 3;
    }
    return pelkar::console::run_program(argc, argv,
                                        [](std::ostream& out) { return pelkar::selftest::run_benchmark(out); });
}
