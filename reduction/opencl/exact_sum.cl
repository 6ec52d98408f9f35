// exact_sum_kernel: one launch turns n floats (DOUBLE=0) or doubles
// (DOUBLE=1) of binding 0 into one exact accumulator per work-group in
// binding 1, as <pelkar/exact_sum_layout.h> (prepended to this source when it
// is embedded) lays it out, from the elements' bits alone, as the Vulkan build
// does (reduction/vulkan/exact_sum.comp): no float arithmetic, and no
// cl_khr_fp64 needed for doubles.
//
// Built per instance with -D TILE_SIZE=<B> -D DOUBLE=<0|1>.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef DOUBLE
#error "DOUBLE must be defined"
#endif

#define B TILE_SIZE
#if DOUBLE
#define LIMBS PELKAR_EXACT_DOUBLE_LIMBS
#define WINDOW 3
#else
#define LIMBS PELKAR_EXACT_FLOAT_LIMBS
#define WINDOW 2
#endif

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp): positions in
// words, n in elements.
typedef struct {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} ReduceParams;

// This thread's limbs and the window of WINDOW limbs from *base on that most
// elements of similar size land in, kept in registers.
typedef struct {
    long limbs[LIMBS];
    long window[WINDOW];
    uint base;
    uint flags;
} Accumulator;

void flush_window(Accumulator* a) {
    for (uint d = 0; d < WINDOW; ++d) {
        if (a->base + d < LIMBS) a->limbs[a->base + d] += a->window[d];
        a->window[d] = 0;
    }
}

void add_digits(Accumulator* a, uint limb, ulong d0, ulong d1, ulong d2, bool negative) {
    if (limb != a->base) {
        flush_window(a);
        a->base = limb;
    }
    const long sign = negative ? -1 : 1;
    a->window[0] += sign * (long)d0;
    a->window[1] += sign * (long)d1;
#if DOUBLE
    a->window[2] += sign * (long)d2;
#endif
}

#if DOUBLE
void add_element(Accumulator* a, uint low, uint high) {
    const uint exponent = (high >> 20) & 0x7FFu;
    const uint fraction_high = high & 0xFFFFFu;
    const bool negative = (high >> 31) != 0u;
    if (exponent == 0x7FFu) {
        a->flags |= (fraction_high | low) != 0u ? PELKAR_EXACT_FLAG_NAN
                    : negative                  ? PELKAR_EXACT_FLAG_NEGATIVE_INFINITY
                                                : PELKAR_EXACT_FLAG_POSITIVE_INFINITY;
        return;
    }
    a->flags |= high == 0x80000000u && low == 0u ? PELKAR_EXACT_FLAG_NEGATIVE_ZERO
                                                 : PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO;
    const ulong significand = ((ulong)(exponent != 0u ? fraction_high | 0x100000u : fraction_high) << 32) | low;
    const uint position = max(exponent, 1u) - 1u;
    const uint shift = position & 31u;
    const ulong shifted_low = (significand & 0xFFFFFFFFul) << shift;
    const ulong shifted_high = ((significand >> 32) << shift) + (shifted_low >> 32);
    add_digits(a, position >> 5, shifted_low & 0xFFFFFFFFul, shifted_high & 0xFFFFFFFFul, shifted_high >> 32,
               negative);
}
#else
void add_element(Accumulator* a, uint bits) {
    const uint exponent = (bits >> 23) & 0xFFu;
    const uint fraction = bits & 0x7FFFFFu;
    const bool negative = (bits >> 31) != 0u;
    if (exponent == 0xFFu) {
        a->flags |= fraction != 0u ? PELKAR_EXACT_FLAG_NAN
                    : negative     ? PELKAR_EXACT_FLAG_NEGATIVE_INFINITY
                                   : PELKAR_EXACT_FLAG_POSITIVE_INFINITY;
        return;
    }
    a->flags |= bits == 0x80000000u ? PELKAR_EXACT_FLAG_NEGATIVE_ZERO : PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO;
    const ulong significand = exponent != 0u ? fraction | 0x800000u : fraction;
    const uint position = max(exponent, 1u) - 1u;
    const ulong shifted = significand << (position & 31u);
    add_digits(a, position >> 5, shifted & 0xFFFFFFFFul, shifted >> 32, 0, negative);
}
#endif

#if DOUBLE
#define WORDS 2u
// Limbs a tile adds up per round: a round's limbs of all threads fit local
// memory (4 KiB at 64 threads), and two barriers a round.
#define CHUNK 8u
#else
#define WORDS 1u
#define CHUNK 9u
#endif

void add_word_element(Accumulator* a, __global const uint* at) {
#if DOUBLE
    add_element(a, at[0], at[1]);
#else
    add_element(a, at[0]);
#endif
}

__kernel __attribute__((reqd_work_group_size(B, 1, 1)))
void exact_sum_kernel(__global const uint* binding_0, ulong offset_0, __global uint* binding_1, ulong offset_1,
                      ReduceParams params) {
    __global const uint* in = (__global const uint*)((__global const uchar*)binding_0 + offset_0);
    const uint t = get_group_id(0);
    const uint l = get_local_id(0);
    const uint n = params.n;
    const uint threads = B * params.tile_count;

    Accumulator a;
    for (uint j = 0; j < LIMBS; ++j) a.limbs[j] = 0;
    for (uint d = 0; d < WINDOW; ++d) a.window[d] = 0;
    a.base = 0;
    a.flags = 0;
    // Four words a load, each thread's vectors grid-stride, the last words
    // that make no whole vector one element at a time.
    __global const uint* const first = in + params.input_position;
    const uint g = t * B + l;
    const uint vectors = n * WORDS / 4;
    for (uint k = g; k < vectors; k += threads) {
        const uint4 v = vload4(k, first);
#if DOUBLE
        add_element(&a, v.x, v.y);
        add_element(&a, v.z, v.w);
#else
        add_element(&a, v.x);
        add_element(&a, v.y);
        add_element(&a, v.z);
        add_element(&a, v.w);
#endif
    }
    const uint tail = n * WORDS - 4 * vectors;
    if (g * WORDS < tail) add_word_element(&a, first + 4 * vectors + g * WORDS);
    flush_window(&a);
    // Every limb but the top one down to its 32-bit digit, the carry moved up,
    // so that the tile's sums of a limb cannot overflow.
    for (uint j = 0; j + 1 < LIMBS; ++j) {
        const long carry = a.limbs[j] >> 32;
        a.limbs[j] &= 0xFFFFFFFFl;
        a.limbs[j + 1] += carry;
    }

    __global uint* out = (__global uint*)((__global uchar*)binding_1 + offset_1) + params.output_position +
                         t * PELKAR_EXACT_TILE_WORDS(LIMBS);
#if B == 1
    for (uint j = 0; j < LIMBS; ++j) {
        out[2 * j] = (uint)a.limbs[j];
        out[2 * j + 1] = (uint)((ulong)a.limbs[j] >> 32);
    }
    out[2 * LIMBS] = a.flags;
    out[2 * LIMBS + 1] = 0u;
#else
    __local long tile_shared[B * CHUNK];
    __local uint tile_flags;
    if (l == 0u) tile_flags = 0u;
    barrier(CLK_LOCAL_MEM_FENCE);
    atomic_or(&tile_flags, a.flags);
    // A round of CHUNK limbs: every thread stores its own, then thread c adds
    // up limb j0 + c of all threads.
    for (uint j0 = 0; j0 < LIMBS; j0 += CHUNK) {
        for (uint c = 0; c < CHUNK && j0 + c < LIMBS; ++c) tile_shared[l * CHUNK + c] = a.limbs[j0 + c];
        barrier(CLK_LOCAL_MEM_FENCE);
        if (l < CHUNK && j0 + l < LIMBS) {
            long sum = 0;
            for (uint k = 0; k < B; ++k) sum += tile_shared[k * CHUNK + l];
            out[2 * (j0 + l)] = (uint)sum;
            out[2 * (j0 + l) + 1] = (uint)((ulong)sum >> 32);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0u) {
        out[2 * LIMBS] = tile_flags;
        out[2 * LIMBS + 1] = 0u;
    }
#endif
}
