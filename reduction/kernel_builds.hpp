// Every back end's builds of reduce_kernel and of the fill-device kernel. Each back end compiled into the
// engine has a folder reduction/<name>/ that defines
// pelkar::kernel_builds::<name>::reduce_kernel_build; the list of back ends is
// CMake's (pelkar_back_end() in the top-level CMakeLists.txt).
#pragma once

#include <cstdint>

#include <pelkar/kernel.hpp>

#define PELKAR_BACK_END(name)                                                     \
    namespace pelkar::kernel_builds::name {                                       \
    /* The build of instance (tile_size, pow2); code is null when it has none. */ \
    KernelBuild reduce_kernel_build(std::uint32_t tile_size, bool pow2);          \
    /* The fill-device kernel's build; code is null when it has none. */          \
    KernelBuild fill_kernel_build(std::uint32_t tile_size, bool subgroup);        \
    }
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
