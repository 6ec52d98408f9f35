// What a figure of reduce() on the host emulation is read against: the peer a
// user would write with OpenMP, and the most the cores can read.
#pragma once

#include <cstdint>
#include <span>

namespace bench {

// `parallel for simd reduction(+)` over the values, on `threads` threads.
std::uint32_t openmp_simd_sum(std::span<const std::uint32_t> values, int threads);

// Each of `threads` workers sums its own contiguous chunk with the widest
// vector loop the processor has; worker k gets the same chunk on every call,
// so what fits in its caches stays there from one call to the next.
std::uint32_t read_ceiling_sum(std::span<const std::uint32_t> values, int threads);

}  // namespace bench
