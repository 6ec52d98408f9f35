// The exact float and double sum's kernel: its instances (a tile size of
// kExactTileSizes, float or double), each back end's builds of them, and
// how a launch of one is shaped.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include <pelkar/accel.hpp>
#include <pelkar/exact_sum.hpp>

namespace pelkar {

// The tile sizes of exact_sum_kernel, largest first: 64 threads fit every
// device's tile (Vulkan's minimum is 128) and keep the per-limb tree short;
// 1 serves a device that allows no tile of 64.
inline constexpr auto kExactTileSizes = std::to_array<std::uint32_t>({
#include "pelkar_exact_tile_sizes.inc"
});

// Elements per thread that a launch aims for: enough that a thread's limbs
// are read out and added up rarely against the elements it adds, few enough
// that the launch has many threads.
inline constexpr std::uint64_t kExactElementsPerThread = 1024;
// The most tiles of one launch: the tiles' accumulators (136 words each for
// doubles) are read back and added on the host.
inline constexpr std::uint32_t kExactMaxTiles = 1024;

// The exact sum's kernel of (tile_size, T) for a tile size of
// kExactTileSizes, else null; it has a build for every back end.
template <exactly_summed T>
const Kernel* exact_sum_kernel(std::uint32_t tile_size);

// The tiles of one launch over n elements: one thread per
// kExactElementsPerThread, within [1, min(kExactMaxTiles, max_tile_count)],
// and never more threads than elements.
constexpr std::uint32_t exact_tile_count(std::uint64_t n, std::uint32_t tile_size, std::uint32_t max_tile_count) {
    const std::uint64_t threads = (n + kExactElementsPerThread - 1) / kExactElementsPerThread;
    const std::uint64_t tiles = (threads + tile_size - 1) / tile_size;
    const std::uint64_t most = std::max<std::uint32_t>(1, std::min(kExactMaxTiles, max_tile_count));
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tiles, 1, most));
}

}  // namespace pelkar
