// reduce_kernel: one launch turns n elements of binding 0 into tile_count
// partial sums in binding 1, one per work-group.
//
// Built once per instance with -D TILE_SIZE=<B> -D POW2=<0|1>, so that B, 2B
// and every tree step are constants and the tree unrolls with no run-time
// test of B, as in the Vulkan build (reduction/vulkan/reduce_kernel.comp).

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef POW2
#error "POW2 must be defined"
#endif

#define B TILE_SIZE

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp).
typedef struct {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} ReduceParams;

// One tree step of distance s: entry l takes in entry l + s. The barrier
// after it orders the step's local writes before the next step's reads.
#define TREE_STEP(s)                                         \
    if (l < (s)) tile_shared[l] += tile_shared[l + (s)];     \
    barrier(CLK_LOCAL_MEM_FENCE);

__kernel __attribute__((reqd_work_group_size(B, 1, 1)))
void reduce_kernel(__global const uint* binding_0, ulong offset_0, __global uint* binding_1, ulong offset_1,
                   ReduceParams params) {
    // Each binding's range starts offset bytes into its buffer.
    __global const uint* in = (__global const uint*)((__global const uchar*)binding_0 + offset_0) +
                              params.input_position;
    __global uint* out = (__global uint*)((__global uchar*)binding_1 + offset_1) + params.output_position;
    const uint t = get_group_id(0);
    const uint l = get_local_id(0);
    const uint n = params.n;
    const uint step = 2u * B * params.tile_count;

    uint sum = 0u;
    for (uint i = t * (2u * B) + l; i < n; i += step) {
#if POW2
        sum += in[i] + in[i + B];
#else
        sum += in[i];
        if (i + B < n) sum += in[i + B];
#endif
    }

#if B == 1
    out[t] = sum;
#else
    __local uint tile_shared[B];
    tile_shared[l] = sum;
    barrier(CLK_LOCAL_MEM_FENCE);
    // s = B/2 down to 2, each followed by a barrier that every thread
    // reaches; s = 1 has none, since only thread 0 takes part in it and only
    // thread 0 reads its result.
#if B > 256
    TREE_STEP(256u)
#endif
#if B > 128
    TREE_STEP(128u)
#endif
#if B > 64
    TREE_STEP(64u)
#endif
#if B > 32
    TREE_STEP(32u)
#endif
#if B > 16
    TREE_STEP(16u)
#endif
#if B > 8
    TREE_STEP(8u)
#endif
#if B > 4
    TREE_STEP(4u)
#endif
#if B > 2
    TREE_STEP(2u)
#endif
    if (l == 0u) out[t] = tile_shared[0] + tile_shared[1];
#endif
}
