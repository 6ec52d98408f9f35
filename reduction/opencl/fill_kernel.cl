// The fill-device kernel: one launch turns n elements of binding 0 into
// tile_count partial sums in binding 1, one per work-group, for any n and
// tile count. Each work-item reads four-word vectors grid-stride, several per
// trip so that several loads are in flight, with the head before the first
// 16-byte boundary and the tail past the last whole vector read as words.
//
// Built once per instance with -D TILE_SIZE=<B> -D SUBGROUP=<0|1>: SUBGROUP=1
// adds each sub-group's sums with sub_group_reduce_add (cl_khr_subgroups),
// 0 runs the local-memory tree of tile_tree.cl (prepended to this source
// when it is embedded), as reduce_kernel.cl does.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef SUBGROUP
#error "SUBGROUP must be defined"
#endif
#if SUBGROUP
#pragma OPENCL EXTENSION cl_khr_subgroups : enable
#endif

#define B TILE_SIZE
#if B < 2 || B > 512 || (B & (B - 1)) != 0
#error "the tile tree is for powers of two from 2 to 512"
#endif

// Vectors per unrolled trip: with 16 bytes each, 64 bytes in flight per
// work-item (kFillBytesPerThread in reduction/fill_plan.hpp).
#define VECTORS_PER_TRIP 4u

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp).
typedef struct {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} ReduceParams;

__kernel __attribute__((reqd_work_group_size(B, 1, 1)))
void fill_kernel(__global const uint* binding_0, ulong offset_0, __global uint* binding_1, ulong offset_1,
                 ReduceParams params) {
    // Each binding's range starts offset bytes into its buffer, a multiple of
    // four; the buffer itself starts far past a 16-byte boundary.
    const ulong first_word = offset_0 / 4u + params.input_position;
    __global const uint* in = binding_0 + first_word;
    __global uint* out = (__global uint*)((__global uchar*)binding_1 + offset_1) + params.output_position;
    const uint t = get_group_id(0);
    const uint l = get_local_id(0);
    const uint n = params.n;
    const uint g = t * B + l;
    const uint threads = B * params.tile_count;

    const uint head = min((4u - (uint)(first_word & 3u)) & 3u, n);
    const uint vectors = (n - head) >> 2;
    const uint tail = (n - head) & 3u;
    __global const uint4* in_vectors = (__global const uint4*)(in + head);
    uint sum = 0u;
    if (g < head) sum += in[g];
    if (g < tail) sum += in[head + 4u * vectors + g];

    const uint trip = VECTORS_PER_TRIP * threads;
    const uint last_offset = (VECTORS_PER_TRIP - 1u) * threads;
    uint k = g;
    for (; k + last_offset < vectors; k += trip) {
        const uint4 s = (in_vectors[k] + in_vectors[k + threads]) +
                        (in_vectors[k + 2u * threads] + in_vectors[k + 3u * threads]);
        sum += (s.x + s.y) + (s.z + s.w);
    }
    for (; k < vectors; k += threads) {
        const uint4 a = in_vectors[k];
        sum += (a.x + a.y) + (a.z + a.w);
    }

#if SUBGROUP
    // One sum per sub-group, whatever size the compiler picked, and work-item
    // 0 adds up the few of them.
    __local uint subgroup_sums[B];
    const uint partial = sub_group_reduce_add(sum);
    if (get_sub_group_local_id() == 0u) subgroup_sums[get_sub_group_id()] = partial;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (l == 0u) {
        uint total = 0u;
        for (uint j = 0u; j < get_num_sub_groups(); ++j) total += subgroup_sums[j];
        out[t] = total;
    }
#else
    __local uint tile_shared[B];
    const uint total = tile_tree(tile_shared, sum, l);
    if (l == 0u) out[t] = total;
#endif
}
