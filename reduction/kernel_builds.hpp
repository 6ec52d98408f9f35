// The back ends' builds of the engine's kernels. A back end names the kernels
// it has builds of in its reduction/<name>/CMakeLists.txt
// (pelkar_kernel_builds(<name> reduce_kernel fill_kernel), in the list that
// CMake writes to pelkar_kernel_builds.inc), and defines
// pelkar::kernel_builds::<name>::<kernel>_build for each one it names. A
// kernel it does not name has no build for it, which its prepare refuses:
// a Reducer then keeps a plan that the back end runs.
#pragma once

#include <cstdint>

#include <pelkar/kernel.hpp>

// The build of one instance: reduce_kernel's of (tile_size, pow2), the
// fill-device kernel's of (tile_size, subgroup); code is null when the back
// end has no build of that instance.
#define PELKAR_KERNEL_BUILD(back_end, kernel)                          \
    namespace pelkar::kernel_builds::back_end {                        \
    KernelBuild kernel##_build(std::uint32_t tile_size, bool variant); \
    }
#include "pelkar_kernel_builds.inc"
#undef PELKAR_KERNEL_BUILD
