// The operator kernel (min, max, their positions, the 64-bit and widened
// sums): its instances, one per (element, operation) of one list
// (PELKAR_OPERATOR_INSTANCES in reduction/CMakeLists.txt) and tile size of
// kExactTileSizes, each back end's builds of them, and how a launch is shaped.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <pelkar/operator_layout.h>
#include <pelkar/accel.hpp>

#include "exact_sum_kernels.hpp"

namespace pelkar {

struct OperatorInstance {
    int element;    // PELKAR_ELEMENT_*
    int operation;  // PELKAR_OPERATION_*
};

// The one list of (element, operation) pairs that every back end builds.
// The 32-bit wrapping sums have none: they reinterpret as the program's sum.
inline constexpr auto kOperatorInstances = std::to_array<OperatorInstance>({
#include "pelkar_operator_instances.inc"
});

constexpr int operator_instance_index(int element, int operation) {
    for (std::size_t i = 0; i < kOperatorInstances.size(); ++i)
        if (kOperatorInstances[i].element == element && kOperatorInstances[i].operation == operation)
            return static_cast<int>(i);
    return -1;
}

// "min<int64>", "widened_sum<uint32>", ...
std::string operator_instance_name(const OperatorInstance& instance);

// The kernel of instance `index` of kOperatorInstances at a tile size of
// kExactTileSizes, else null; it has a build for every back end.
const Kernel* operator_kernel(std::size_t index, std::uint32_t tile_size);

// Elements per thread that a launch aims for, and the most tiles of one
// launch (their results are finished on the host).
inline constexpr std::uint64_t kOperatorElementsPerThread = 256;
inline constexpr std::uint32_t kOperatorMaxTiles = 1024;

constexpr std::uint32_t operator_tile_count(std::uint64_t n, std::uint32_t tile_size, std::uint32_t max_tile_count) {
    const std::uint64_t threads = (n + kOperatorElementsPerThread - 1) / kOperatorElementsPerThread;
    const std::uint64_t tiles = (threads + tile_size - 1) / tile_size;
    const std::uint64_t most = std::max<std::uint32_t>(1, std::min(kOperatorMaxTiles, max_tile_count));
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tiles, 1, most));
}

}  // namespace pelkar
