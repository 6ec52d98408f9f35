// What one launch of reduce_kernel binds and passes, and the table that maps
// a plan of reduce() to one of the 20 instances.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <pelkar/accel.hpp>

namespace pelkar {

struct KernelParams {
    pelkar::array_view<std::uint32_t> input;   // the values to sum: binding 0
    pelkar::array_view<std::uint32_t> output;  // one entry per tile: binding 1
    std::uint32_t n;
    std::uint32_t tile_count;
};

using LaunchFunction = void (*)(const pelkar::accelerator_view& on, pelkar::launch_shape shape, KernelParams params);

// One instance of reduce_kernel: its descriptor for the runtime and its launch.
struct DispatchRow {
    std::uint32_t tile_size;
    bool pow2;
    const pelkar::Kernel* kernel;
    LaunchFunction launch_reduce_kernel;
};

// The 20 rows: the power-of-two family first, tile sizes from 512 down.
std::span<const DispatchRow> dispatch_table();

// The row of (tile_size, pow2), or null when there is none.
const DispatchRow* find_dispatch_row(std::uint32_t tile_size, bool pow2);

// The fill-device kernel of (tile_size, subgroup) for a tile size of
// kFillTileSizes, else null; it has builds only for the back ends that run it.
const pelkar::Kernel* fill_kernel(std::uint32_t tile_size, bool subgroup);

// Launches the fill-device kernel: it takes the same parameters as
// reduce_kernel, and any n and tile count.
void launch_fill_kernel(const pelkar::accelerator_view& on, const pelkar::Kernel& kernel, pelkar::launch_shape shape,
                        KernelParams params);

}  // namespace pelkar
