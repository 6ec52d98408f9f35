// The operator kernel (min, max, their positions, the 64-bit and widened
// sums): its instances, one per (element, operation) of one list
// (PELKAR_OPERATOR_INSTANCES in reduction/CMakeLists.txt), tile size of
// kOperatorTileSizes and tile step (subgroup or tile-shared), each back end's
// builds of them, and how a launch is shaped.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <pelkar/operator_layout.h>
#include <pelkar/accel.hpp>

#include "fill_plan.hpp"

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

// The operator kernel's tile sizes (PELKAR_OPERATOR_TILE_SIZES): the
// fill-device plan's, largest first, then 1.
inline constexpr auto kOperatorTileSizes = std::to_array<std::uint32_t>({
#include "pelkar_operator_tile_sizes.inc"
});

// The kernel of instance `index` of kOperatorInstances at a tile size of
// kOperatorTileSizes, with the subgroup step or the tile-shared tree, else
// null. A back end may have no build of a variant (none has a subgroup build
// at tile size 1): preparing the kernel then fails with kInvalidArgument.
const Kernel* operator_kernel(std::size_t index, std::uint32_t tile_size, bool subgroup);

// How the operator kernel launches on an accelerator, from its limits alone:
// the fill-device plan's shape, or, on a device whose tiles are below the
// fill sizes, tiles of one thread as many as the plan would have threads.
constexpr FillShape operator_shape(const accelerator_limits& limits) {
    const FillShape shape = fill_shape(limits);
    if (shape.tile_size != 0) return shape;
    return {1, false,
            static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(fill_threads(limits), 1, std::max<std::uint32_t>(limits.max_tile_count, 1)))};
}

// The tiles of one launch over n elements of `words_per_element` words each.
constexpr std::uint32_t operator_tile_count(std::uint64_t n, std::uint32_t words_per_element, const FillShape& shape) {
    return fill_tile_count(n * words_per_element, shape);
}

}  // namespace pelkar
