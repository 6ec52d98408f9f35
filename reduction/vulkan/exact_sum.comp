#version 450
#extension GL_GOOGLE_include_directive : require
// exact_sum_kernel: one launch turns n floats (DOUBLE=0) or doubles
// (DOUBLE=1) of binding 0 into one exact accumulator per workgroup in binding
// 1, laid out as <pelkar/exact_sum_layout.h> says; the host adds the tiles'
// accumulators and rounds once.
//
// Only 32-bit integer arithmetic: each element's bits are taken apart and
// added into fixed-point limbs, so the result depends on no float control
// of the device and needs neither shaderInt64 nor shaderFloat64. A limb is a
// signed 64-bit count held as (low, high) words.
//
// Compiled once per (TILE_SIZE, DOUBLE) with -D (see CMakeLists.txt beside it).

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef DOUBLE
#error "DOUBLE must be defined"
#endif

#include <pelkar/vulkan_kernel.glsl>
#include <pelkar/exact_sum_layout.h>

#define B TILE_SIZE
#if DOUBLE
#define LIMBS PELKAR_EXACT_DOUBLE_LIMBS
#define WINDOW 3
#else
#define LIMBS PELKAR_EXACT_FLOAT_LIMBS
#define WINDOW 2
#endif

layout(local_size_x = B, local_size_y = 1, local_size_z = 1) in;

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp): positions in
// words (a double's two words may start at an odd one), n in elements.
layout(push_constant, std430) uniform ReduceParams {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} params;

layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_0, std430) readonly buffer Buffer0 {
    uint words[];
} buffer0;
// The same memory as four-word vectors: the widest load every device takes.
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_0, std430) readonly buffer Buffer0Vectors {
    uvec4 vectors[];
} buffer0_vectors;
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_1, std430) buffer Buffer1 {
    uint words[];
} buffer1;

uvec2 add64(uvec2 a, uvec2 b) {
    uint carry;
    const uint low = uaddCarry(a.x, b.x, carry);
    return uvec2(low, a.y + b.y + carry);
}

uvec2 sub64(uvec2 a, uvec2 b) {
    uint borrow;
    const uint low = usubBorrow(a.x, b.x, borrow);
    return uvec2(low, a.y - b.y - borrow);
}

// This thread's limbs, and a window of WINDOW limbs from `base` on that the
// elements of one binade range land in: most data keeps hitting the same
// limbs, which then stay in registers rather than in the indexed array.
uvec2 limbs[LIMBS];
uvec2 window[WINDOW];
uint base = 0u;

void flush_window() {
    for (uint d = 0u; d < WINDOW; ++d) {
        // The top window may reach past the last limb only with zeros.
        if (base + d < LIMBS) limbs[base + d] = add64(limbs[base + d], window[d]);
        window[d] = uvec2(0u);
    }
}

// significand << shift as digits, added to or taken from the window where
// they land in it, else straight into the limbs. The window stays where the
// thread's first element put it: llvmpipe runs both sides of a branch for all
// lanes, so a window that moved would cost every element its flush.
bool placed = false;

uvec2 signed_digit(uint d, bool negative) { return negative ? sub64(uvec2(0u), uvec2(d, 0u)) : uvec2(d, 0u); }

void add_digits(uint limb, uint d0, uint d1, uint d2, bool negative) {
    if (!placed) {
        base = limb;
        placed = true;
    }
    const uvec2 s0 = signed_digit(d0, negative), s1 = signed_digit(d1, negative);
#if DOUBLE
    const uvec2 s2 = signed_digit(d2, negative);
#endif
    if (limb == base) {
        window[0] = add64(window[0], s0);
        window[1] = add64(window[1], s1);
#if DOUBLE
        window[2] = add64(window[2], s2);
#endif
    } else {
        limbs[limb] = add64(limbs[limb], s0);
        limbs[limb + 1u] = add64(limbs[limb + 1u], s1);
#if DOUBLE
        limbs[limb + 2u] = add64(limbs[limb + 2u], s2);
#endif
    }
}

uint flags = 0u;

#if DOUBLE
void add_element(uint low, uint high) {
    const uint exponent = (high >> 20) & 0x7FFu;
    const uint fraction_high = high & 0xFFFFFu;
    const bool negative = (high >> 31) != 0u;
    if (exponent == 0x7FFu) {
        flags |= (fraction_high | low) != 0u ? PELKAR_EXACT_FLAG_NAN
                 : negative                  ? PELKAR_EXACT_FLAG_NEGATIVE_INFINITY
                                             : PELKAR_EXACT_FLAG_POSITIVE_INFINITY;
        return;
    }
    flags |= high == 0x80000000u && low == 0u ? PELKAR_EXACT_FLAG_NEGATIVE_ZERO : PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO;
    const uint top = exponent != 0u ? fraction_high | 0x100000u : fraction_high;
    const uint position = max(exponent, 1u) - 1u;
    const uint shift = position & 31u;
    // (top:low) << shift, 85 bits at most; a shift by 32 is undefined, so 0 is its own case.
    const uint d0 = low << shift;
    const uint d1 = shift == 0u ? top : (top << shift) | (low >> (32u - shift));
    const uint d2 = shift == 0u ? 0u : top >> (32u - shift);
    add_digits(position >> 5, d0, d1, d2, negative);
}
#else
void add_element(uint bits) {
    const uint exponent = (bits >> 23) & 0xFFu;
    const uint fraction = bits & 0x7FFFFFu;
    const bool negative = (bits >> 31) != 0u;
    if (exponent == 0xFFu) {
        flags |= fraction != 0u ? PELKAR_EXACT_FLAG_NAN
                 : negative     ? PELKAR_EXACT_FLAG_NEGATIVE_INFINITY
                                : PELKAR_EXACT_FLAG_POSITIVE_INFINITY;
        return;
    }
    flags |= bits == 0x80000000u ? PELKAR_EXACT_FLAG_NEGATIVE_ZERO : PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO;
    const uint significand = exponent != 0u ? fraction | 0x800000u : fraction;
    const uint position = max(exponent, 1u) - 1u;
    const uint shift = position & 31u;
    const uint d1 = shift == 0u ? 0u : significand >> (32u - shift);
    add_digits(position >> 5, significand << shift, d1, 0u, negative);
}
#endif

#if DOUBLE
#define WORDS 2u
// Limbs a tile adds up per round: a round's limbs of all threads fit
// tile-shared memory (4 KiB at 64 threads), and two barriers a round.
#define CHUNK 8u
#else
#define WORDS 1u
#define CHUNK 9u
#endif

#if B > 1
shared uvec2 tile_shared[B * CHUNK];
shared uint tile_flags;

void tile_barrier() {
    memoryBarrierShared();
    barrier();
}
#endif

void add_word_element(uint at) {
#if DOUBLE
    add_element(buffer0.words[at], buffer0.words[at + 1u]);
#else
    add_element(buffer0.words[at]);
#endif
}

void main() {
    const uint t = gl_WorkGroupID.x;
    const uint l = gl_LocalInvocationID.x;
    const uint in0 = params.input_position;
    const uint threads = B * params.tile_count;
    for (uint j = 0u; j < LIMBS; ++j) limbs[j] = uvec2(0u);
    for (uint d = 0u; d < WINDOW; ++d) window[d] = uvec2(0u);

    // The words before the first at a multiple of four, the vectors
    // grid-stride, and the words past the last whole vector (a double's two
    // words never part: its first is at an even word).
    const uint g = t * B + l;
    const uint total = params.n * WORDS;
    const uint head = min((4u - (in0 & 3u)) & 3u, total);
    const uint vectors = (total - head) >> 2;
    const uint v0 = (in0 + head) >> 2;
    const uint tail_start = in0 + head + 4u * vectors;
    const uint tail = (total - head) & 3u;
    if (g * WORDS < head) add_word_element(in0 + g * WORDS);
    if (g * WORDS < tail) add_word_element(tail_start + g * WORDS);
    uint iterations = 0u;
    for (uint k = g; k < vectors; k += threads) {
        const uvec4 v = buffer0_vectors.vectors[v0 + k];
#if DOUBLE
        add_element(v.x, v.y);
        add_element(v.z, v.w);
#else
        add_element(v.x);
        add_element(v.y);
        add_element(v.z);
        add_element(v.w);
#endif
        ++iterations;
    }
    // Counted against the closed form (see reduce_kernel.comp): lavapipe
    // silently ends loops past 65,535 iterations.
    const uint expected = g < vectors ? (vectors - g - 1u) / threads + 1u : 0u;
    if (iterations != expected) pelkar_launch_unfinished();
    flush_window();

    // Each limb but the top one down to its 32-bit digit, its carry moved up:
    // then the tile's sums of a limb cannot overflow.
    for (uint j = 0u; j + 1u < LIMBS; ++j) {
        const int carry = int(limbs[j].y);
        limbs[j].y = 0u;
        limbs[j + 1u] = add64(limbs[j + 1u], uvec2(uint(carry), carry < 0 ? 0xFFFFFFFFu : 0u));
    }

    const uint out0 = params.output_position + t * PELKAR_EXACT_TILE_WORDS(LIMBS);
#if B == 1
    for (uint j = 0u; j < LIMBS; ++j) {
        buffer1.words[out0 + 2u * j] = limbs[j].x;
        buffer1.words[out0 + 2u * j + 1u] = limbs[j].y;
    }
    buffer1.words[out0 + 2u * LIMBS] = flags;
    buffer1.words[out0 + 2u * LIMBS + 1u] = 0u;
#else
    if (l == 0u) tile_flags = 0u;
    tile_barrier();
    atomicOr(tile_flags, flags);
    // A round of CHUNK limbs: every thread stores its own, then thread c adds
    // up limb j0 + c of all threads.
    for (uint j0 = 0u; j0 < LIMBS; j0 += CHUNK) {
        for (uint c = 0u; c < CHUNK && j0 + c < LIMBS; ++c) tile_shared[l * CHUNK + c] = limbs[j0 + c];
        tile_barrier();
        if (l < CHUNK && j0 + l < LIMBS) {
            uvec2 sum = uvec2(0u);
            for (uint k = 0u; k < B; ++k) sum = add64(sum, tile_shared[k * CHUNK + l]);
            buffer1.words[out0 + 2u * (j0 + l)] = sum.x;
            buffer1.words[out0 + 2u * (j0 + l) + 1u] = sum.y;
        }
        // The sums are read before the next round's stores.
        tile_barrier();
    }
    if (l == 0u) {
        buffer1.words[out0 + 2u * LIMBS] = tile_flags;
        buffer1.words[out0 + 2u * LIMBS + 1u] = 0u;
    }
#endif
}
