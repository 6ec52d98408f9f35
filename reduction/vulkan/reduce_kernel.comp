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

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp).
layout(push_constant, std430) uniform ReduceParams {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} params;

layout(set = 0, binding = 0, std430) buffer Buffer0 { uint words[]; } buffer0;
layout(set = 0, binding = 1, std430) buffer Buffer1 { uint words[]; } buffer1;

// Set by a thread whose loop ran fewer iterations than n asks for. Mesa's
// llvmpipe silently ends a shader's loops once they have run 65,535 iterations
// in all (one count for all loops, so splitting the loop does not help),
// which a launch with few threads on a large n exceeds; the back end then
// fails the launch instead of handing back a partial sum.
layout(set = 0, binding = 2, std430) buffer LaunchStatus { uint unfinished; } launch_status;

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
    const uint first = t * (2u * B) + l;
    uint i = first;
    uint iterations = 0u;
    while (i < n) {
#if POW2
        sum += buffer0.words[in0 + i] + buffer0.words[in0 + i + B];
#else
        sum += buffer0.words[in0 + i];
        if (i + B < n) sum += buffer0.words[in0 + i + B];
#endif
        i += step;
        ++iterations;
    }
    // Counted against the closed form: a test of i < n here would be folded
    // away by compilers that know how the loop exits.
    const uint expected = first < n ? (n - first - 1u) / step + 1u : 0u;
    if (iterations != expected) atomicOr(launch_status.unfinished, 1u);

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
