#version 450
#extension GL_GOOGLE_include_directive : require
// The operator kernel: one launch turns n elements of binding 0 into one
// result per workgroup in binding 1 (<pelkar/operator_layout.h>): the best
// key and its first index (MIN, MAX), or the sum (SUM, WIDENED_SUM).
//
// Only 32-bit integer arithmetic: floats and doubles are compared as ordered
// keys of their bits, 64-bit keys and sums are (low, high) word pairs, so no
// image needs shaderInt64 or shaderFloat64 and every device runs every type.
//
// Compiled once per (TILE_SIZE, ELEMENT, OPERATION) with -D, as the list in
// reduction/CMakeLists.txt gives them: plain constants, so each instance
// keeps only its own compare and its tree unrolled.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#if !defined(ELEMENT) || !defined(OPERATION)
#error "ELEMENT and OPERATION must be defined"
#endif

#include <pelkar/vulkan_kernel.glsl>
#include <pelkar/operator_layout.h>

#define B TILE_SIZE
#if ELEMENT >= PELKAR_ELEMENT_U64
#define WIDE 1
#define WORDS 2u
#else
#define WIDE 0
#define WORDS 1u
#endif
#define EXTREME (OPERATION == PELKAR_OPERATION_MIN || OPERATION == PELKAR_OPERATION_MAX)

layout(local_size_x = B, local_size_y = 1, local_size_z = 1) in;

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp): positions in
// words (a 64-bit element's first is at an even one), n in elements.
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

bool less64(uvec2 a, uvec2 b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }

#if OPERATION == PELKAR_OPERATION_MIN
// No element yet, and the key of every NaN: the key that wins.
const uvec2 kNone = WIDE == 1 ? uvec2(0xFFFFFFFFu) : uvec2(0xFFFFFFFFu, 0u);
const uvec2 kNanKey = uvec2(0u);
#else
const uvec2 kNone = uvec2(0u);
const uvec2 kNanKey = WIDE == 1 ? uvec2(0xFFFFFFFFu) : uvec2(0xFFFFFFFFu, 0u);
#endif

// The ordered key of an element's words (high is 0 for a 32-bit element).
uvec2 key_of(uint low, uint high) {
#if ELEMENT == PELKAR_ELEMENT_U32
    return uvec2(low, 0u);
#elif ELEMENT == PELKAR_ELEMENT_I32
    return uvec2(low ^ 0x80000000u, 0u);
#elif ELEMENT == PELKAR_ELEMENT_F32
    if ((low & 0x7FFFFFFFu) > 0x7F800000u) return kNanKey;
    return uvec2((low >> 31) != 0u ? ~low : low | 0x80000000u, 0u);
#elif ELEMENT == PELKAR_ELEMENT_U64
    return uvec2(low, high);
#elif ELEMENT == PELKAR_ELEMENT_I64
    return uvec2(low, high ^ 0x80000000u);
#else
    const uint magnitude = high & 0x7FFFFFFFu;
    if (magnitude > 0x7FF00000u || (magnitude == 0x7FF00000u && low != 0u)) return kNanKey;
    return (high >> 31) != 0u ? ~uvec2(low, high) : uvec2(low, high | 0x80000000u);
#endif
}

// Whether (key, index) beats (best, best_index): the better key, or the
// same key at a lower index, so that the first occurrence wins.
bool beats(uvec2 key, uint index, uvec2 best, uint best_index) {
#if OPERATION == PELKAR_OPERATION_MIN
    if (less64(key, best)) return true;
#else
    if (less64(best, key)) return true;
#endif
    return key == best && index < best_index;
}

// This thread's result: the best key and its index, or the sum.
uvec2 best;
uint best_index = PELKAR_OPERATOR_NO_INDEX;

// A thread takes its elements in rising index order, so a key that is no
// better than its best comes later and never wins.
void take(uint low, uint high, uint index) {
#if EXTREME
    const uvec2 key = key_of(low, high);
#if OPERATION == PELKAR_OPERATION_MIN
    const bool better = less64(key, best);
#else
    const bool better = less64(best, key);
#endif
    if (better || best_index == PELKAR_OPERATOR_NO_INDEX) {
        best = key;
        best_index = index;
    }
#elif OPERATION == PELKAR_OPERATION_WIDENED_SUM
    const uint extension = ELEMENT == PELKAR_ELEMENT_I32 && int(low) < 0 ? 0xFFFFFFFFu : 0u;
    best = add64(best, uvec2(low, extension));
#elif WIDE
    best = add64(best, uvec2(low, high));
#else
    best.x += low;
#endif
}

// The element whose first word is at `at`.
void take_word_element(uint at) {
    const uint index = (at - params.input_position) / WORDS;
#if WIDE
    take(buffer0.words[at], buffer0.words[at + 1u], index);
#else
    take(buffer0.words[at], 0u, index);
#endif
}

#if B > 1
shared uvec2 tile_best[B];
shared uint tile_index[B];

void tile_barrier() {
    memoryBarrierShared();
    barrier();
}
#endif

void main() {
    const uint t = gl_WorkGroupID.x;
    const uint l = gl_LocalInvocationID.x;
    const uint in0 = params.input_position;
    const uint threads = B * params.tile_count;
#if EXTREME
    best = kNone;
#else
    best = uvec2(0u);
#endif

    // The words before the first at a multiple of four, the vectors
    // grid-stride, and the words past the last whole vector.
    const uint g = t * B + l;
    const uint total = params.n * WORDS;
    const uint head = min((4u - (in0 & 3u)) & 3u, total);
    const uint vectors = (total - head) >> 2;
    const uint v0 = (in0 + head) >> 2;
    const uint tail_start = in0 + head + 4u * vectors;
    const uint tail = (total - head) & 3u;
    if (g * WORDS < head) take_word_element(in0 + g * WORDS);
    uint iterations = 0u;
    for (uint k = g; k < vectors; k += threads) {
        const uvec4 v = buffer0_vectors.vectors[v0 + k];
        const uint index = (4u * (v0 + k) - in0) / WORDS;
#if WIDE
        take(v.x, v.y, index);
        take(v.z, v.w, index + 1u);
#else
        take(v.x, 0u, index);
        take(v.y, 0u, index + 1u);
        take(v.z, 0u, index + 2u);
        take(v.w, 0u, index + 3u);
#endif
        ++iterations;
    }
    // Counted against the closed form (see reduce_kernel.comp): lavapipe
    // silently ends loops past 65,535 iterations.
    const uint expected = g < vectors ? (vectors - g - 1u) / threads + 1u : 0u;
    if (iterations != expected) pelkar_launch_unfinished();
    if (g * WORDS < tail) take_word_element(tail_start + g * WORDS);

    const uint out0 = params.output_position + t * PELKAR_OPERATOR_TILE_WORDS;
#if B > 1
    // The tile-shared tree: at each step entry l takes in entry l + s.
    tile_best[l] = best;
    tile_index[l] = best_index;
    tile_barrier();
    for (uint s = uint(B) / 2u; s > 0u; s >>= 1) {
        if (l < s) {
#if EXTREME
            if (beats(tile_best[l + s], tile_index[l + s], tile_best[l], tile_index[l])) {
                tile_best[l] = tile_best[l + s];
                tile_index[l] = tile_index[l + s];
            }
#else
            tile_best[l] = add64(tile_best[l], tile_best[l + s]);
#endif
        }
        tile_barrier();
    }
    if (l == 0u) {
        best = tile_best[0];
        best_index = tile_index[0];
    }
#endif
    if (l == 0u) {
        buffer1.words[out0] = best.x;
        buffer1.words[out0 + 1u] = best.y;
        buffer1.words[out0 + 2u] = best_index;
        buffer1.words[out0 + 3u] = 0u;
    }
}
