#version 450
// reduce_kernel: one launch turns n elements of binding 0 into tile_count
// partial sums in binding 1, one per workgroup.
//
// Compiled once per instance with -D TILE_SIZE=<B> -D POW2=<0|1> (see
// reduction/spirv.cmake), so that B, 2B and every tree step are constants and
// the tree below unrolls with no run-time test of B.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef POW2
#error "POW2 must be defined"
#endif

#define B TILE_SIZE

layout(local_size_x = B, local_size_y = 1, local_size_z = 1) in;

// Mirrors reduction::ReduceParams (reduction/reduce_params.hpp).
layout(push_constant, std430) uniform ReduceParams {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} params;

layout(set = 0, binding = 0, std430) buffer Buffer0 { uint words[]; } buffer0;
layout(set = 0, binding = 1, std430) buffer Buffer1 { uint words[]; } buffer1;

// Mesa's llvmpipe silently ends any loop after 65,535 iterations, which a
// launch with few threads on a large n would exceed. The strided loop is
// therefore cut into chunks of at most this many iterations; since an
// iteration covers at least 2 elements and views hold fewer than 2^31, the
// outer loop over chunks runs at most 2^15 times as well.
const uint kChunkIterations = 32768u;

#if B > 1
shared uint tile_shared[B];

// A full workgroup barrier that also orders this workgroup's shared and buffer
// writes before everything after it.
void tile_barrier() {
    memoryBarrierShared();
    memoryBarrierBuffer();
    barrier();
}

// One tree step of distance s: entry l takes in entry l + s.
#define TREE_STEP(s) \
    if (l < (s)) tile_shared[l] += tile_shared[l + (s)];
#endif

void main() {
    const uint t = gl_WorkGroupID.x;
    const uint l = gl_LocalInvocationID.x;
    const uint n = params.n;
    const uint step = 2u * B * params.tile_count;
    const uint in0 = params.input_position;

    uint sum = 0u;
    uint i = t * (2u * B) + l;
    while (i < n) {
        for (uint k = 0u; k < kChunkIterations && i < n; ++k) {
#if POW2
            sum += buffer0.words[in0 + i] + buffer0.words[in0 + i + B];
#else
            sum += buffer0.words[in0 + i];
            if (i + B < n) sum += buffer0.words[in0 + i + B];
#endif
            i += step;
        }
    }

#if B == 1
    buffer1.words[params.output_position + t] = sum;
#else
    tile_shared[l] = sum;
    tile_barrier();
    // s = B/2 down to 2, each followed by a barrier that every thread
    // reaches; s = 1 has none, since only thread 0 takes part in it and only
    // thread 0 reads its result.
#if B > 256
    TREE_STEP(256u)
    tile_barrier();
#endif
#if B > 128
    TREE_STEP(128u)
    tile_barrier();
#endif
#if B > 64
    TREE_STEP(64u)
    tile_barrier();
#endif
#if B > 32
    TREE_STEP(32u)
    tile_barrier();
#endif
#if B > 16
    TREE_STEP(16u)
    tile_barrier();
#endif
#if B > 8
    TREE_STEP(8u)
    tile_barrier();
#endif
#if B > 4
    TREE_STEP(4u)
    tile_barrier();
#endif
#if B > 2
    TREE_STEP(2u)
    tile_barrier();
#endif
    TREE_STEP(1u)
    if (l == 0u) buffer1.words[params.output_position + t] = tile_shared[0];
#endif
}
