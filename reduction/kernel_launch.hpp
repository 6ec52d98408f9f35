// What one launch of the engine's kernels binds and passes, the one way both
// plans launch, the table that maps a plan of reduce() to one of the 20
// instances, and the fill-device kernels.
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

// Launches `kernel`, an instance of reduce_kernel or the fill-device kernel:
// both take these parameters, as one parameter block.
void launch_reduction(const pelkar::accelerator_view& on, const pelkar::Kernel& kernel, pelkar::launch_shape shape,
                      KernelParams params);

// One instance of reduce_kernel: its descriptor for the runtime.
struct DispatchRow {
    std::uint32_t tile_size;
    bool pow2;
    const pelkar::Kernel* kernel;
};

// The 20 rows: the power-of-two family first, tile sizes from 512 down.
std::span<const DispatchRow> dispatch_table();

// The row of (tile_size, pow2), or null when there is none.
const DispatchRow* find_dispatch_row(std::uint32_t tile_size, bool pow2);

// The fill-device kernel of (tile_size, subgroup) for a tile size of
// kFillTileSizes, else null; it has builds only for the back ends that run
// it, and takes any n and tile count.
const pelkar::Kernel* fill_kernel(std::uint32_t tile_size, bool subgroup);

}  // namespace pelkar
