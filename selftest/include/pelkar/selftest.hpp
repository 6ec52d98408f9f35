// The console benchmark: test data, the host reference sum, the two timed
// loops and the report.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar::selftest {

inline constexpr std::uint32_t kElementCount = 16'777'216;
inline constexpr int kIterations = 100;

// kElementCount values from rand(), after srand(time()).
std::vector<std::uint32_t> make_test_data();
// `count` values from rand(), after srand(seed): the same values for the same
// seed, so that another process can recompute them.
std::vector<std::uint32_t> make_test_data(std::uint32_t seed, std::uint32_t count);

// Runs the whole benchmark and writes its report to `out`, all but the exit
// prompt: the host pass, and a Reducer on the default accelerator. True when
// the verdict is PASSED.
bool run_benchmark(std::ostream& out);

// Pieces of the benchmark, kept apart for the tests.

// One pass of the accelerator side over the data it was readied with.
using AcceleratorPass = std::function<std::uint32_t()>;

// What the timed loops run: one host pass over the values, and the readying
// of the accelerator side, whose pass keeps what it needs alive. The program
// runs host_sum and a Reducer; tests count and corrupt passes through these.
struct BenchmarkSides {
    std::function<std::uint32_t(std::span<const std::uint32_t>)> host_pass;
    std::function<AcceleratorPass(std::span<const std::uint32_t>)> ready_accelerator;
};

// The sides the program runs on `on`: host_sum, and the data copied into an
// array there with a Reducer made after it.
BenchmarkSides program_sides(const pelkar::accelerator_view& on);

// The report of a run over `values`: kIterations passes on each side, timed,
// and the verdict over every accelerator pass, which it returns (true: PASSED).
bool run_benchmark(std::ostream& out, std::span<const std::uint32_t> values, const BenchmarkSides& sides);

// Milliseconds of a monotonic clock, wrapping after 2^32.
std::uint32_t tick_count();
// Exact across a wrap of the counter.
constexpr std::uint32_t elapsed_ticks(std::uint32_t start, std::uint32_t end) { return end - start; }

// One pass of the host reference: the elements added in index order.
std::uint32_t host_sum(std::span<const std::uint32_t> values);

// The second half of a timing line: "Done. Value = <sum>, <side> time = ...".
void write_pass_result(std::ostream& out, std::string_view side, std::uint32_t sum, std::uint32_t elapsed);
// "Result: PASSED" when every accelerator pass agreed with the host sum.
void write_verdict(std::ostream& out, bool every_pass_agreed);

}  // namespace pelkar::selftest
