// The operator kernel: one launch turns n elements of binding 0 into one
// result per work-group in binding 1, as <pelkar/operator_layout.h>
// (prepended to this source when it is embedded) lays it out, as the Vulkan
// build does (reduction/vulkan/operator.comp): the best key and its first
// index, or the sum. Integers only, so doubles need no cl_khr_fp64; OpenCL
// has 64-bit integers on every full-profile device.
//
// Each work-item reads four-word vectors grid-stride, several per trip so
// that several loads are in flight (as fill_kernel.cl does), and keeps a
// vector's elements apart in lanes: per lane the best key and the vector it
// came from, replaced only where a key is strictly better. A lane's vectors
// come in rising order, so that keeps each lane's first occurrence with no
// tie test per element; the lanes, the tail and the tree then settle ties by
// the lower index. (PoCL runs work-items side by side in SIMD lanes, where a
// branch per element costs both of its sides.)
//
// Built per instance with -D TILE_SIZE=<B> -D ELEMENT=<code>
// -D OPERATION=<code> -D SUBGROUP=<0|1>: SUBGROUP=1 (OpenCL C 2.0 with
// cl_khr_subgroups) settles each sub-group with the sub-group reductions
// before the few sub-groups meet in local memory; 0 runs the local-memory
// tree, which every device has.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#if !defined(ELEMENT) || !defined(OPERATION)
#error "ELEMENT and OPERATION must be defined"
#endif
#ifndef SUBGROUP
#define SUBGROUP 0
#endif
#if SUBGROUP
#if TILE_SIZE == 1
#error "a tile of one work-item has no sub-group step"
#endif
#pragma OPENCL EXTENSION cl_khr_subgroups : enable
#endif

#define B TILE_SIZE
#if ELEMENT >= PELKAR_ELEMENT_U64
#define WIDE 1
#define WORDS 2u
#define ALL_ONES 0xFFFFFFFFFFFFFFFFul
#else
#define WIDE 0
#define WORDS 1u
#define ALL_ONES 0xFFFFFFFFul
#endif
// Elements of one four-word vector.
#define PER_VECTOR (4u / WORDS)
// Vectors per unrolled trip: 64 bytes in flight per work-item
// (kFillBytesPerThread in reduction/fill_plan.hpp).
#define VECTORS_PER_TRIP 4u
#define EXTREME (OPERATION == PELKAR_OPERATION_MIN || OPERATION == PELKAR_OPERATION_MAX)
#if OPERATION == PELKAR_OPERATION_SUM && !WIDE
#error "a 32-bit wrapping sum is the program's reduce_kernel, not an operator instance"
#endif

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp): positions in
// words, n in elements.
typedef struct {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} ReduceParams;

#if OPERATION == PELKAR_OPERATION_MIN
#define NONE ALL_ONES
#define NAN_KEY 0ul
#else
#define NONE 0ul
#define NAN_KEY ALL_ONES
#endif

// One element's key, for the words past the last whole vector.
ulong key_of(uint low, uint high) {
#if ELEMENT == PELKAR_ELEMENT_U32
    return low;
#elif ELEMENT == PELKAR_ELEMENT_I32
    return low ^ 0x80000000u;
#elif ELEMENT == PELKAR_ELEMENT_F32
    if ((low & 0x7FFFFFFFu) > 0x7F800000u) return NAN_KEY;
    return (low >> 31) != 0u ? ~low : low | 0x80000000u;
#else
    const ulong bits = ((ulong)high << 32) | low;
#if ELEMENT == PELKAR_ELEMENT_U64
    return bits;
#elif ELEMENT == PELKAR_ELEMENT_I64
    return bits ^ 0x8000000000000000ul;
#else
    if ((bits & 0x7FFFFFFFFFFFFFFFul) > 0x7FF0000000000000ul) return NAN_KEY;
    return (bits >> 63) != 0ul ? ~bits : bits | 0x8000000000000000ul;
#endif
#endif
}

// A vector's elements side by side: Lanes holds their keys or sums, Mask a
// comparison of two Lanes.
#if WIDE
typedef ulong2 Lanes;
typedef long2 Mask;
// The two elements' bits, each from its low and high word.
#define BITS_OF(v) upsample((uint2)((v).y, (v).w), (uint2)((v).x, (v).z))
#elif EXTREME
typedef uint4 Lanes;
typedef int4 Mask;
#define BITS_OF(v) (v)
#else
typedef ulong4 Lanes;  // the widened sum's 64-bit lanes
#endif

#if EXTREME
// A vector's keys, as key_of takes them one at a time, with no branch.
Lanes keys_of(uint4 v) {
    const Lanes bits = BITS_OF(v);
#if ELEMENT == PELKAR_ELEMENT_U32 || ELEMENT == PELKAR_ELEMENT_U64
    return bits;
#elif ELEMENT == PELKAR_ELEMENT_I32 || ELEMENT == PELKAR_ELEMENT_I64
    return bits ^ (Lanes)((ALL_ONES >> 1) + 1);
#else
    // A negative value's bits all flip, a positive value's sign bit; a NaN
    // becomes the key that wins.
#if WIDE
    const Lanes flip = as_ulong2(as_long2(bits) >> 63) | 0x8000000000000000ul;
    const Lanes nan = as_ulong2((bits & 0x7FFFFFFFFFFFFFFFul) > 0x7FF0000000000000ul);
#else
    const Lanes flip = as_uint4(as_int4(bits) >> 31) | 0x80000000u;
    const Lanes nan = as_uint4((bits & 0x7FFFFFFFu) > 0x7F800000u);
#endif
#if OPERATION == PELKAR_OPERATION_MIN
    return (bits ^ flip) & ~nan;
#else
    return (bits ^ flip) | nan;
#endif
#endif
}

// Lanes where `key` is strictly better than `best`.
Mask better(Lanes key, Lanes best) {
#if OPERATION == PELKAR_OPERATION_MIN
    return key < best;
#else
    return key > best;
#endif
}
#else
// A vector's elements as the sum's lanes.
Lanes lanes_of(uint4 v) {
#if WIDE
    return BITS_OF(v);
#elif ELEMENT == PELKAR_ELEMENT_I32
    return as_ulong4(convert_long4(as_int4(v)));
#else
    return convert_ulong4(v);
#endif
}
#endif

typedef struct {
    ulong value;  // the key, or the sum
    uint index;
} Best;

// The better key, or the same key at a lower index: the first occurrence wins.
bool beats(ulong key, uint index, ulong best, uint best_index) {
#if OPERATION == PELKAR_OPERATION_MIN
    if (key < best) return true;
#else
    if (key > best) return true;
#endif
    return key == best && index < best_index;
}

void take_key(Best* b, ulong key, uint index) {
    if (beats(key, index, b->value, b->index)) {
        b->value = key;
        b->index = index;
    }
}

void take(Best* b, uint low, uint high, uint index) {
#if EXTREME
    take_key(b, key_of(low, high), index);
#elif OPERATION == PELKAR_OPERATION_WIDENED_SUM
#if ELEMENT == PELKAR_ELEMENT_I32
    b->value += (ulong)(long)(int)low;
#else
    b->value += low;
#endif
#else
    b->value += ((ulong)high << 32) | low;
#endif
}

#if EXTREME
// Vector k into the lanes: its keys where strictly better, and k with them.
#define TAKE_VECTOR(v, k)                              \
    {                                                  \
        const Lanes key = keys_of(v);                  \
        const Mask wins = better(key, best);           \
        best = select(best, key, wins);                \
        from = select(from, (Lanes)(k), wins);         \
    }
#endif

__kernel __attribute__((reqd_work_group_size(B, 1, 1)))
void operator_kernel(__global const uint* binding_0, ulong offset_0, __global uint* binding_1, ulong offset_1,
                     ReduceParams params) {
    // vload4 needs only word alignment: a binding's range starts at any word.
    __global const uint* const first =
        (__global const uint*)((__global const uchar*)binding_0 + offset_0) + params.input_position;
    const uint t = get_group_id(0);
    const uint l = get_local_id(0);
    const uint g = t * B + l;
    const uint threads = B * params.tile_count;
    const uint vectors = params.n * WORDS / 4u;

    uint k = g;
    const uint trip = VECTORS_PER_TRIP * threads;
    const uint last_offset = (VECTORS_PER_TRIP - 1u) * threads;
    Best b;
#if EXTREME
    // Each lane's best key, and the vector it came from: this work-item's
    // first, where every key it reads equals NONE.
    Lanes best = (Lanes)(NONE);
    Lanes from = (Lanes)(g);
    for (; k + last_offset < vectors; k += trip) {
        const uint4 v0 = vload4(k, first), v1 = vload4(k + threads, first);
        const uint4 v2 = vload4(k + 2u * threads, first), v3 = vload4(k + 3u * threads, first);
        TAKE_VECTOR(v0, k)
        TAKE_VECTOR(v1, k + threads)
        TAKE_VECTOR(v2, k + 2u * threads)
        TAKE_VECTOR(v3, k + 3u * threads)
    }
    for (; k < vectors; k += threads) TAKE_VECTOR(vload4(k, first), k)
    // The lanes in index order, so that a tie goes to the lower index.
    b.value = NONE;
    b.index = PELKAR_OPERATOR_NO_INDEX;
    if (g < vectors) {
        b.value = best.s0;
        b.index = (uint)from.s0 * PER_VECTOR;
        take_key(&b, best.s1, (uint)from.s1 * PER_VECTOR + 1u);
#if !WIDE
        take_key(&b, best.s2, from.s2 * PER_VECTOR + 2u);
        take_key(&b, best.s3, from.s3 * PER_VECTOR + 3u);
#endif
    }
#else
    Lanes sum = (Lanes)(0);
    for (; k + last_offset < vectors; k += trip)
        sum += (lanes_of(vload4(k, first)) + lanes_of(vload4(k + threads, first))) +
               (lanes_of(vload4(k + 2u * threads, first)) + lanes_of(vload4(k + 3u * threads, first)));
    for (; k < vectors; k += threads) sum += lanes_of(vload4(k, first));
#if WIDE
    b.value = sum.s0 + sum.s1;
#else
    b.value = (sum.s0 + sum.s1) + (sum.s2 + sum.s3);
#endif
    b.index = PELKAR_OPERATOR_NO_INDEX;
#endif

    // The elements past the last whole vector, one to a work-item; their
    // indices are above all the vectors'.
    const uint done = vectors * PER_VECTOR;
    if (g < params.n - done) {
        __global const uint* const at = first + (done + g) * WORDS;
        take(&b, at[0], WIDE ? at[1] : 0u, done + g);
    }

    __global uint* out = (__global uint*)((__global uchar*)binding_1 + offset_1) + params.output_position +
                         t * PELKAR_OPERATOR_TILE_WORDS;
#if SUBGROUP
    // Each sub-group's best key and the lowest index it has at that key (or
    // its sum), whatever size the compiler picked; work-item 0 takes in the
    // few of them.
    __local ulong subgroup_value[B];
    __local uint subgroup_index[B];
#if EXTREME
#if OPERATION == PELKAR_OPERATION_MIN
    const ulong key = sub_group_reduce_min(b.value);
#else
    const ulong key = sub_group_reduce_max(b.value);
#endif
    const uint index = sub_group_reduce_min(b.value == key ? b.index : PELKAR_OPERATOR_NO_INDEX);
#else
    const ulong key = sub_group_reduce_add(b.value);
    const uint index = PELKAR_OPERATOR_NO_INDEX;
#endif
    if (get_sub_group_local_id() == 0u) {
        subgroup_value[get_sub_group_id()] = key;
        subgroup_index[get_sub_group_id()] = index;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (l == 0u) {
        b.value = subgroup_value[0];
        b.index = subgroup_index[0];
        for (uint j = 1u; j < get_num_sub_groups(); ++j) {
#if EXTREME
            take_key(&b, subgroup_value[j], subgroup_index[j]);
#else
            b.value += subgroup_value[j];
#endif
        }
    }
#elif B > 1
    // The tile-shared tree: at each step entry l takes in entry l + s.
    __local ulong tile_value[B];
    __local uint tile_index[B];
    tile_value[l] = b.value;
    tile_index[l] = b.index;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint s = B / 2u; s > 0u; s >>= 1) {
        if (l < s) {
#if EXTREME
            if (beats(tile_value[l + s], tile_index[l + s], tile_value[l], tile_index[l])) {
                tile_value[l] = tile_value[l + s];
                tile_index[l] = tile_index[l + s];
            }
#else
            tile_value[l] += tile_value[l + s];
#endif
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    b.value = tile_value[0];
    b.index = tile_index[0];
#endif
    if (l == 0u) {
        out[0] = (uint)b.value;
        out[1] = (uint)(b.value >> 32);
        out[2] = b.index;
        out[3] = 0u;
    }
}
