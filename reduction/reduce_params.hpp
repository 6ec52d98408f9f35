// The parameter block of reduce_kernel, as the shader reads it: mirrored by
// the push-constant block of reduce_kernel.comp and by the host kernel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkar {

struct ReduceParams {
    std::uint32_t input_position;   // index of input element 0 in binding 0
    std::uint32_t output_position;  // index of output entry 0 in binding 1
    std::uint32_t n;
    std::uint32_t tile_count;
};
static_assert(sizeof(ReduceParams) == 16);
static_assert(offsetof(ReduceParams, input_position) == 0);
static_assert(offsetof(ReduceParams, output_position) == 4);
static_assert(offsetof(ReduceParams, n) == 8);
static_assert(offsetof(ReduceParams, tile_count) == 12);

}  // namespace pelkar
