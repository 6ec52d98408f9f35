// The operator kernel: one launch turns n elements of binding 0 into one
// result per work-group in binding 1, as <pelkar/operator_layout.h>
// (prepended to this source when it is embedded) lays it out, as the Vulkan
// build does (reduction/vulkan/operator.comp): the best key and its first
// index, or the sum. Integers only, so doubles need no cl_khr_fp64; OpenCL
// has 64-bit integers on every full-profile device.
//
// Built per instance with -D TILE_SIZE=<B> -D ELEMENT=<code> -D OPERATION=<code>.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#if !defined(ELEMENT) || !defined(OPERATION)
#error "ELEMENT and OPERATION must be defined"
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
#define EXTREME (OPERATION == PELKAR_OPERATION_MIN || OPERATION == PELKAR_OPERATION_MAX)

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

// The better key, or the same key at a lower index: the first occurrence wins.
bool beats(ulong key, uint index, ulong best, uint best_index) {
#if OPERATION == PELKAR_OPERATION_MIN
    if (key < best) return true;
#else
    if (key > best) return true;
#endif
    return key == best && index < best_index;
}

typedef struct {
    ulong value;  // the key, or the sum
    uint index;
} Best;

void take(Best* b, uint low, uint high, uint index) {
#if EXTREME
    const ulong key = key_of(low, high);
    if (beats(key, index, b->value, b->index)) {
        b->value = key;
        b->index = index;
    }
#elif OPERATION == PELKAR_OPERATION_WIDENED_SUM
#if ELEMENT == PELKAR_ELEMENT_I32
    b->value += (ulong)(long)(int)low;
#else
    b->value += low;
#endif
#elif WIDE
    b->value += ((ulong)high << 32) | low;
#else
    b->value = (uint)(b->value + low);
#endif
}

__kernel __attribute__((reqd_work_group_size(B, 1, 1)))
void operator_kernel(__global const uint* binding_0, ulong offset_0, __global uint* binding_1, ulong offset_1,
                     ReduceParams params) {
    __global const uint* in = (__global const uint*)((__global const uchar*)binding_0 + offset_0);
    const uint t = get_group_id(0);
    const uint l = get_local_id(0);
    const uint threads = B * params.tile_count;
    Best b;
#if EXTREME
    b.value = NONE;
#else
    b.value = 0;
#endif
    b.index = PELKAR_OPERATOR_NO_INDEX;

    // Four words a load, each thread's vectors grid-stride, the last words
    // that make no whole vector one element at a time.
    __global const uint* const first = in + params.input_position;
    const uint g = t * B + l;
    const uint vectors = params.n * WORDS / 4;
    for (uint k = g; k < vectors; k += threads) {
        const uint4 v = vload4(k, first);
        const uint index = 4 * k / WORDS;
#if WIDE
        take(&b, v.x, v.y, index);
        take(&b, v.z, v.w, index + 1);
#else
        take(&b, v.x, 0, index);
        take(&b, v.y, 0, index + 1);
        take(&b, v.z, 0, index + 2);
        take(&b, v.w, 0, index + 3);
#endif
    }
    const uint tail = params.n * WORDS - 4 * vectors;
    if (g * WORDS < tail) {
        __global const uint* const at = first + 4 * vectors + g * WORDS;
        take(&b, at[0], WORDS == 2u ? at[1] : 0u, (4 * vectors + g * WORDS) / WORDS);
    }

    __global uint* out = (__global uint*)((__global uchar*)binding_1 + offset_1) + params.output_position +
                         t * PELKAR_OPERATOR_TILE_WORDS;
#if B > 1
    // The tile-shared tree: at each step entry l takes in entry l + s.
    __local ulong tile_value[B];
    __local uint tile_index[B];
    tile_value[l] = b.value;
    tile_index[l] = b.index;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint s = B / 2; s > 0; s >>= 1) {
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
    if (l == 0) {
        out[0] = (uint)b.value;
        out[1] = (uint)(b.value >> 32);
        out[2] = b.index;
        out[3] = 0u;
    }
}
