// SPIR-V images of the 20 instances of reduce_kernel, compiled from
// reduce_kernel.comp at build time and embedded in the program.
#pragma once

#include <cstdint>
#include <span>

namespace reduction {

// The image of the instance (tile_size, pow2); empty when no such instance exists.
std::span<const std::uint32_t> reduce_kernel_spirv(std::uint32_t tile_size, bool pow2);

}  // namespace reduction
