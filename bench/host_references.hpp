// What a figure of reduce() on the host emulation is read against: the peer a
// user would write with OpenMP, the most the cores can read, and the cost of
// one OpenMP parallel region. Every team is pinned as the host emulation pins
// its own (<pelkar/cpu/team_pinning.hpp>), so that all are measured on equal terms.
#pragma once

#include <cstdint>
#include <span>

namespace bench {

// `parallel for simd reduction(+)` over the values, on a team of `team`.
std::uint32_t openmp_simd_sum(std::span<const std::uint32_t> values, int team);

// Copies `from` into `to` on a pinned team of `team`, each member one
// contiguous part of whole cache lines: what the host emulation's copy into a
// fresh array does, so that the array's pages and cache lines start where the
// engine's would.
void copy_by_team(std::span<const std::uint32_t> from, std::span<std::uint32_t> to, int team);

// One empty parallel region of a team of `team`: the least a launch on that
// many workers can cost.
void openmp_empty_region(int team);

// The ways of reading memory that the read ceiling takes the fastest of: each
// member of the team sums its own contiguous chunk, the same chunk on every
// call (so that what fits in its caches stays there), with the widest vector
// loop the processor has.
enum class ReadStrategy {
    one_stream,             // the chunk front to back
    four_streams,           // the chunk as four parts read side by side
    eight_streams,          // as eight parts
    prefetch,               // front to back, with software prefetch 2 KiB ahead
    two_streams_prefetch,   // as two parts, each with prefetch 2 KiB ahead
    four_streams_prefetch,  // as four parts, each with prefetch 1 KiB ahead
    // As the host emulation's kernels read a run in input order: four parts
    // side by side, a tile's unit of each per step (256 threads' four-word
    // loads).
    four_stretches_of_1024_words,
};
inline constexpr ReadStrategy kReadStrategies[] = {ReadStrategy::one_stream,
                                                   ReadStrategy::four_streams,
                                                   ReadStrategy::eight_streams,
                                                   ReadStrategy::prefetch,
                                                   ReadStrategy::two_streams_prefetch,
                                                   ReadStrategy::four_streams_prefetch,
                                                   ReadStrategy::four_stretches_of_1024_words};
const char* name_of(ReadStrategy strategy);

std::uint32_t read_sum(std::span<const std::uint32_t> values, int team, ReadStrategy strategy);

// The default plan's layout read alone: 64 tiles of 512 threads, tile t's
// round r the block of 1,024 words at (r * 64 + t) * 1,024, each member one
// equal run of the blocks, but with no tile-shared memory, no tree and no
// join. What reduce() can reach on this layout; read_sum's contiguous chunks
// are what the memory gives. n must be a multiple of 2^16. Its ceiling is the
// fastest of these ways in the same run. The first three cut the blocks in
// tile order, eight rounds of each of a member's tiles at a time, as the host
// emulation cut a launch before it read in input order.
enum class LayoutWay {
    lanes_in_memory,             // each block 256 bytes at a time into 64 lanes on the stack
    one_register,                // the blocks side by side 32 bytes at a time into 8 lanes in a register
    four_registers,              // each block 256 bytes at a time into four registers of 8 lanes
    input_order,                 // the blocks in input order, each into two registers, then its tile's 8 lanes
    input_order_four_stretches,  // the same, the member's blocks as four stretches read side by side
};
inline constexpr LayoutWay kLayoutWays[] = {LayoutWay::lanes_in_memory, LayoutWay::one_register,
                                            LayoutWay::four_registers, LayoutWay::input_order,
                                            LayoutWay::input_order_four_stretches};
const char* name_of(LayoutWay way);
inline constexpr std::uint32_t kLayoutStep = 64 * 1024;
std::uint32_t layout_read_sum(std::span<const std::uint32_t> values, int team, LayoutWay way);

}  // namespace bench
