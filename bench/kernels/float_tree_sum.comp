#version 450
#extension GL_GOOGLE_include_directive : require
// The plain float sum a GPU library does: reduce_kernel's shape (tiles of
// 512 threads, each adding a strided share, then a halving tree in
// tile-shared memory) with float additions, each rounding. Only for the
// table of how far such a sum lands from the exact one (pelkar_float_errors);
// not part of the engine.
#include <pelkar/vulkan_kernel.glsl>

#define B 512

layout(local_size_x = B, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, std430) uniform Params {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} params;

layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_0, std430) readonly buffer Input {
    float values[];
} input_buffer;
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_1, std430) buffer Output {
    float sums[];
} output_buffer;

shared float tile_shared[B];

void main() {
    const uint t = gl_WorkGroupID.x;
    const uint l = gl_LocalInvocationID.x;
    const uint step = B * params.tile_count;
    float sum = 0.0;
    for (uint i = t * B + l; i < params.n; i += step) sum += input_buffer.values[params.input_position + i];
    tile_shared[l] = sum;
    memoryBarrierShared();
    barrier();
    for (uint s = B / 2u; s > 0u; s >>= 1) {
        if (l < s) tile_shared[l] += tile_shared[l + s];
        memoryBarrierShared();
        barrier();
    }
    if (l == 0u) output_buffer.sums[params.output_position + t] = tile_shared[0];
}
