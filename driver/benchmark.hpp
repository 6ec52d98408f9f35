// The console benchmark: test data, the host reference sum, the two timed
// loops and the report.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

namespace pelkar::driver {

inline constexpr std::uint32_t kElementCount = 16'777'216;
inline constexpr int kIterations = 100;

// kElementCount values from rand(), after srand(time()).
std::vector<std::uint32_t> make_test_data();
// `count` values from rand(), after srand(seed): the same values for the same
// seed, so that another process can recompute them.
std::vector<std::uint32_t> make_test_data(std::uint32_t seed, std::uint32_t count);

// Runs the whole benchmark and writes its report, all but the exit prompt.
void run_benchmark();

// Pieces of the benchmark, kept apart for the tests.

// Milliseconds of a monotonic clock, wrapping after 2^32.
std::uint32_t tick_count();
// Exact across a wrap of the counter.
constexpr std::uint32_t elapsed_ticks(std::uint32_t start, std::uint32_t end) { return end - start; }

// One pass of the host reference: the elements added in index order.
std::uint32_t host_sum(std::span<const std::uint32_t> values);

// The second half of a timing line: "Done. Value = <sum>, <side> time = ...".
void write_pass_result(std::ostream& out, std::string_view side, std::uint32_t sum,
                       std::uint32_t elapsed);
void write_verdict(std::ostream& out, std::uint32_t cpu_sum, std::uint32_t gpu_sum);

}  // namespace pelkar::driver
