// reduce_kernel: one launch turns n elements of binding 0 into tile_count
// partial sums in binding 1, one per work-group.
//
// Built once per instance with -D TILE_SIZE=<B> -D POW2=<0|1>, so that B, 2B
// and every tree step are constants and the tree unrolls with no run-time
// test of B, as in the Vulkan build (reduction/vulkan/reduce_kernel.comp).
// Its tree is tile_tree.cl's, prepended to this source when it is embedded.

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
    const uint total = tile_tree(tile_shared, sum, l);
    if (l == 0u) out[t] = total;
#endif
}
