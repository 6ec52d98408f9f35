// pelkar_program_ceiling: the program's report (pelkar_test_64's) with its
// accelerator side a plain read of the values by a pinned team instead of
// reduce(): the ceiling of the program's GPU line in the program's own
// conditions. Like the program it makes the values, runs the 100 host passes,
// makes one array (copied in by the team, on huge pages, as the host
// emulation makes its arrays) and times the first 100 passes over it.
//
// pelkar_bench reads many arrays in one process and cannot show this: on a
// virtual machine a process's first large array can read at a third of the
// speed of later ones for its first hundred passes, whatever reads it.
// bench/program_line.py runs this next to the program in fresh processes.
#include <omp.h>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <pelkar/accel.hpp>
#include <pelkar/selftest.hpp>
#include "host_references.hpp"
#include "huge_page_words.hpp"

namespace {

std::optional<bench::ReadStrategy> strategy_named(std::string_view name) {
    for (const bench::ReadStrategy strategy : bench::kReadStrategies)
        if (name == bench::name_of(strategy)) return strategy;
    return std::nullopt;
}

int usage(std::string_view program) {
    std::cerr << "usage: " << program << " <read strategy>\n\nread strategies:";
    for (const bench::ReadStrategy strategy : bench::kReadStrategies) std::cerr << ' ' << bench::name_of(strategy);
    std::cerr << "\n\nThe team is OMP_NUM_THREADS members, or one per processor, as the host emulation's.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view program = argc > 0 ? argv[0] : "pelkar_program_ceiling";
    const std::optional<bench::ReadStrategy> strategy = argc == 2 ? strategy_named(argv[1]) : std::nullopt;
    if (!strategy) return usage(program);

    const int team = omp_get_max_threads();
    // Made as the program makes its sides, discovery and all; only the
    // accelerator side is replaced.
    pelkar::selftest::BenchmarkSides sides = pelkar::selftest::program_sides(pelkar::accelerator().get_default_view());
    sides.ready_accelerator = [team, way = *strategy](std::span<const std::uint32_t> values) {
        const auto copy = std::make_shared<const bench::HugePageWords>(values.size());
        bench::copy_by_team(values, copy->words(), team);
        return pelkar::selftest::AcceleratorPass(
            [copy, team, way] { return bench::read_sum(copy->words(), team, way); });
    };
    std::ostringstream report;
    try {
        pelkar::selftest::run_benchmark(report, pelkar::selftest::make_test_data(), sides);
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 1;
    }
    std::cout << report.str() << std::flush;
    // A read that missed values would be a ceiling too low to mean anything.
    const bool passed = report.str().find("Result: PASSED") != std::string::npos;
    return passed && std::cout ? 0 : 1;
}
