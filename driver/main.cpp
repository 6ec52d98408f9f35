// The console entry: runs the benchmark, then waits for one character.
#include <pelkar/selftest.hpp>
#include "console.hpp"

int main(int argc, char** argv) {
    return pelkar::console::run_program(argc, argv,
                                        [](std::ostream& out) { return pelkar::selftest::run_benchmark(out); });
}
