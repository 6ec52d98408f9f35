// The bench's ways of streaming, one list for every back end's builds of the
// streaming kernels (bench/<name>/, for each back end that has them).
#pragma once

#include <cstddef>
#include <cstdint>

#include <pelkar/kernel.hpp>

namespace bench {

// One way of streaming, fixed when its kernel is built: a read or a copy, the
// tile size, four-word or single-word loads, and loads in flight per thread.
struct StreamShape {
    bool copy;
    std::uint32_t tile_size;
    bool vectors;
    std::uint32_t trip;
};

// kStreamShapes[], from bench/CMakeLists.txt: each back end's builds are made
// in the same order, one per row.
#include "stream_shapes.inc"

// A back end with streaming kernels, bench/<name>/, defines
//   pelkar::KernelBuild bench::stream_builds::<name>::stream_kernel_build(std::size_t row);
// the build of row `row` of kStreamShapes. bench/CMakeLists.txt lists those
// back ends in stream_back_ends.inc.
#define PELKAR_BENCH_STREAMS(name)                            \
    namespace stream_builds::name {                           \
    pelkar::KernelBuild stream_kernel_build(std::size_t row); \
    }
#include "stream_back_ends.inc"
#undef PELKAR_BENCH_STREAMS

}  // namespace bench
