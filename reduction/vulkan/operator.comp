#version 450
#extension GL_GOOGLE_include_directive : require
// The operator kernel: one launch turns n elements of binding 0 into one
// result per workgroup in binding 1 (<pelkar/operator_layout.h>): the best
// key and its first index (MIN, MAX), or the sum (SUM, WIDENED_SUM), at the
// fill-device plan's shape: any number of workgroups, each thread reading
// four-word vectors grid-stride, kVectorsPerTrip of them in flight per trip.
//
// Only 32-bit integer arithmetic: floats and doubles are compared as ordered
// keys of their bits, 64-bit keys and sums are (low, high) word pairs, so no
// image needs shaderInt64 or shaderFloat64 and every device runs every type.
//
// Compiled once per (TILE_SIZE, SUBGROUP, ELEMENT, OPERATION) with -D, as the
// lists in reduction/CMakeLists.txt give them: plain constants, so each
// instance keeps only its own compare. SUBGROUP=1 combines each subgroup's
// threads with subgroup operations, 0 runs the tile-shared tree.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef SUBGROUP
#error "SUBGROUP must be defined"
#endif
#if !defined(ELEMENT) || !defined(OPERATION)
#error "ELEMENT and OPERATION must be defined"
#endif
#if SUBGROUP
#extension GL_KHR_shader_subgroup_arithmetic : require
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
#define MIN (OPERATION == PELKAR_OPERATION_MIN)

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

// Unrolled trips: each thread has this many vector loads in flight at once
// (as fill_kernel.comp).
const uint kVectorsPerTrip = 4u;

uvec2 add64(uvec2 a, uvec2 b) {
    uint carry;
    const uint low = uaddCarry(a.x, b.x, carry);
    return uvec2(low, a.y + b.y + carry);
}

bool less64(uvec2 a, uvec2 b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }

#if MIN
// No element yet, and the key of every NaN: the key that wins.
const uint kNoneWord = 0xFFFFFFFFu;
const uint kNanWord = 0u;
#else
const uint kNoneWord = 0u;
const uint kNanWord = 0xFFFFFFFFu;
#endif
const uvec2 kNone = WIDE == 1 ? uvec2(kNoneWord) : uvec2(kNoneWord, 0u);
const uvec2 kNanKey = WIDE == 1 ? uvec2(kNanWord) : uvec2(kNanWord, 0u);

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
#if MIN
    if (less64(key, best)) return true;
#else
    if (less64(best, key)) return true;
#endif
    return key == best && index < best_index;
}

// (value, index) taken into (best, best_index): the winner, or the sum.
void combine(inout uvec2 best, inout uint best_index, uvec2 value, uint index) {
#if EXTREME
    if (beats(value, index, best, best_index)) {
        best = value;
        best_index = index;
    }
#else
    best = add64(best, value);
#endif
}

// The element whose first word is at `at`, into (best, best_index).
void take_word_element(inout uvec2 best, inout uint best_index, uint at) {
    const uint index = (at - params.input_position) / WORDS;
    const uint low = buffer0.words[at];
#if WIDE
    const uint high = buffer0.words[at + 1u];
#else
    const uint high = 0u;
#endif
#if EXTREME
    combine(best, best_index, key_of(low, high), index);
#elif OPERATION == PELKAR_OPERATION_WIDENED_SUM
    combine(best, best_index, uvec2(low, ELEMENT == PELKAR_ELEMENT_I32 && int(low) < 0 ? 0xFFFFFFFFu : 0u), 0u);
#else
    combine(best, best_index, uvec2(low, high), 0u);
#endif
}

// What a thread keeps per vector lane while it reads, without branches
// (llvmpipe runs both sides of a branch for all lanes): a 32-bit element per
// lane of a vector, a 64-bit one per pair of lanes. MIN and MAX keep each
// lane's best key and the vector (k) where it first occurred, moved only
// where a key is strictly better: a lane takes its elements in rising index
// order, so that is its first occurrence. The sums keep (low, high) per lane.
#if WIDE
#define LANES uvec2
#define LANE_BOOLS bvec2
#else
#define LANES uvec4
#define LANE_BOOLS bvec4
#endif
LANES lane_low;
LANES lane_high;  // the sums' high words; MIN, MAX of 64-bit keys: the keys' high words
LANES lane_at;    // MIN, MAX: the vector of each lane's best, kNoVector where none beat kNone
const uint kNoVector = 0xFFFFFFFFu;

LANE_BOOLS both(LANE_BOOLS a, LANE_BOOLS b) { return notEqual(LANES(a) & LANES(b), LANES(0u)); }
LANE_BOOLS either(LANE_BOOLS a, LANE_BOOLS b) { return notEqual(LANES(a) | LANES(b), LANES(0u)); }

void take_vector(uvec4 v, uint k) {
#if EXTREME && !WIDE
#if ELEMENT == PELKAR_ELEMENT_U32
    const uvec4 key = v;
#elif ELEMENT == PELKAR_ELEMENT_I32
    const uvec4 key = v ^ uvec4(0x80000000u);
#else
    const bvec4 nan = greaterThan(v & uvec4(0x7FFFFFFFu), uvec4(0x7F800000u));
    const bvec4 negative = notEqual(v >> 31, uvec4(0u));
    const uvec4 key = mix(mix(v | uvec4(0x80000000u), ~v, negative), uvec4(kNanWord), nan);
#endif
#if MIN
    const bvec4 better = lessThan(key, lane_low);
    lane_low = min(lane_low, key);
#else
    const bvec4 better = greaterThan(key, lane_low);
    lane_low = max(lane_low, key);
#endif
    lane_at = mix(lane_at, uvec4(k), better);
#elif EXTREME
    uvec2 low = v.xz;
    uvec2 high = v.yw;
#if ELEMENT == PELKAR_ELEMENT_I64
    high ^= uvec2(0x80000000u);
#elif ELEMENT == PELKAR_ELEMENT_F64
    const uvec2 magnitude = high & uvec2(0x7FFFFFFFu);
    const bvec2 nan = either(greaterThan(magnitude, uvec2(0x7FF00000u)),
                             both(equal(magnitude, uvec2(0x7FF00000u)), notEqual(low, uvec2(0u))));
    const bvec2 negative = notEqual(high >> 31, uvec2(0u));
    low = mix(mix(low, ~low, negative), uvec2(kNanWord), nan);
    high = mix(mix(high | uvec2(0x80000000u), ~high, negative), uvec2(kNanWord), nan);
#endif
#if MIN
    const bvec2 better = either(lessThan(high, lane_high), both(equal(high, lane_high), lessThan(low, lane_low)));
#else
    const bvec2 better =
        either(greaterThan(high, lane_high), both(equal(high, lane_high), greaterThan(low, lane_low)));
#endif
    lane_low = mix(lane_low, low, better);
    lane_high = mix(lane_high, high, better);
    lane_at = mix(lane_at, uvec2(k), better);
#elif WIDE
    const uvec2 low = lane_low + v.xz;
    lane_high += v.yw + uvec2(lessThan(low, v.xz));
    lane_low = low;
#else
    const uvec4 low = lane_low + v;
    lane_high += uvec4(lessThan(low, v));
#if ELEMENT == PELKAR_ELEMENT_I32
    lane_high -= v >> 31;  // sign extension: a high word of all ones
#endif
    lane_low = low;
#endif
}

// The lanes into (best, best_index); the vectors are counted from v0, and
// `first` is this thread's first (where a lane whose keys all equal kNone
// has its first element), `read` whether it read any.
void take_lanes(inout uvec2 best, inout uint best_index, uint v0, uint first, bool read) {
    for (uint j = 0u; j < (WIDE == 1 ? 2u : 4u); ++j) {
#if EXTREME
        const uint at = lane_at[j] == kNoVector ? first : lane_at[j];
        const uvec2 key = uvec2(lane_low[j], WIDE == 1 ? lane_high[j] : 0u);
        const uint index = (4u * (v0 + at) - params.input_position) / WORDS + j;
        if (read) combine(best, best_index, key, index);
#else
        combine(best, best_index, uvec2(lane_low[j], lane_high[j]), 0u);
#endif
    }
}

#if SUBGROUP
// (best, best_index) over this thread's subgroup, in every thread of it.
// MIN, MAX: the best high word, then the best low word among the threads
// with that high word, then the lowest index among those with that key.
// The sums: the low words in 16-bit halves (no subgroup holds 2^16 threads,
// so no half's sum carries out of its word) and the high words, then put
// together with their carries.
void subgroup_step(inout uvec2 best, inout uint best_index) {
#if EXTREME
#if MIN
#if WIDE
    const uint high = subgroupMin(best.y);
    const uint low = subgroupMin(best.y == high ? best.x : 0xFFFFFFFFu);
#else
    const uint high = 0u;
    const uint low = subgroupMin(best.x);
#endif
#else
#if WIDE
    const uint high = subgroupMax(best.y);
    const uint low = subgroupMax(best.y == high ? best.x : 0u);
#else
    const uint high = 0u;
    const uint low = subgroupMax(best.x);
#endif
#endif
    const uvec2 winner = uvec2(low, high);
    best_index = subgroupMin(best == winner ? best_index : PELKAR_OPERATOR_NO_INDEX);
    best = winner;
#else
    const uint low_halves = subgroupAdd(best.x & 0xFFFFu);
    const uint high_halves = subgroupAdd(best.x >> 16);
    const uint high = subgroupAdd(best.y);
    best = add64(uvec2(low_halves, high), uvec2(high_halves << 16, high_halves >> 16));
#endif
}
#endif

#if B > 1
// Per thread for the tree; per subgroup for the subgroup step (no subgroup
// has fewer than one thread).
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
    uvec2 best = EXTREME ? kNone : uvec2(0u);
    uint best_index = PELKAR_OPERATOR_NO_INDEX;
#if EXTREME
    lane_low = LANES(kNoneWord);
    lane_high = LANES(kNoneWord);
    lane_at = LANES(kNoVector);
#else
    lane_low = LANES(0u);
    lane_high = LANES(0u);
#endif

    // The words before the first at a multiple of four, the vectors
    // grid-stride (kVectorsPerTrip at a time, then one at a time), and the
    // words past the last whole vector.
    const uint g = t * B + l;
    const uint total = params.n * WORDS;
    const uint head = min((4u - (in0 & 3u)) & 3u, total);
    const uint vectors = (total - head) >> 2;
    const uint v0 = (in0 + head) >> 2;
    const uint tail_start = in0 + head + 4u * vectors;
    const uint tail = (total - head) & 3u;
    if (g * WORDS < head) take_word_element(best, best_index, in0 + g * WORDS);
    if (g * WORDS < tail) take_word_element(best, best_index, tail_start + g * WORDS);

    const uint trip = kVectorsPerTrip * threads;
    const uint last_offset = (kVectorsPerTrip - 1u) * threads;
    uint k = g;
    uint iterations = 0u;
    while (k + last_offset < vectors) {
        const uvec4 a = buffer0_vectors.vectors[v0 + k];
        const uvec4 b = buffer0_vectors.vectors[v0 + k + threads];
        const uvec4 c = buffer0_vectors.vectors[v0 + k + 2u * threads];
        const uvec4 d = buffer0_vectors.vectors[v0 + k + 3u * threads];
        take_vector(a, k);
        take_vector(b, k + threads);
        take_vector(c, k + 2u * threads);
        take_vector(d, k + 3u * threads);
        k += trip;
        ++iterations;
    }
    while (k < vectors) {
        take_vector(buffer0_vectors.vectors[v0 + k], k);
        k += threads;
        ++iterations;
    }
    // Counted against the closed form (see reduce_kernel.comp): lavapipe
    // silently ends loops past 65,535 iterations.
    const uint unrolled = g + last_offset < vectors ? (vectors - 1u - g - last_offset) / trip + 1u : 0u;
    const uint rest_from = g + unrolled * trip;
    const uint rest = rest_from < vectors ? (vectors - 1u - rest_from) / threads + 1u : 0u;
    if (iterations != unrolled + rest) pelkar_launch_unfinished();
    take_lanes(best, best_index, v0, g, g < vectors);

    const uint out0 = params.output_position + t * PELKAR_OPERATOR_TILE_WORDS;
#if B > 1 && SUBGROUP
    // Each subgroup's result in its entry, and the first subgroup combines
    // those: correct for any subgroup size the driver picks, 1 included.
    subgroup_step(best, best_index);
    if (subgroupElect()) {
        tile_best[gl_SubgroupID] = best;
        tile_index[gl_SubgroupID] = best_index;
    }
    tile_barrier();
    if (gl_SubgroupID == 0u) {
        best = EXTREME ? kNone : uvec2(0u);
        best_index = PELKAR_OPERATOR_NO_INDEX;
        for (uint j = gl_SubgroupInvocationID; j < gl_NumSubgroups; j += gl_SubgroupSize)
            combine(best, best_index, tile_best[j], tile_index[j]);
        subgroup_step(best, best_index);
    }
    if (gl_SubgroupID == 0u && subgroupElect()) {
#elif B > 1
    // The tile-shared tree: at each step entry l takes in entry l + s.
    tile_best[l] = best;
    tile_index[l] = best_index;
    tile_barrier();
    for (uint s = uint(B) / 2u; s > 0u; s >>= 1) {
        if (l < s) {
            uvec2 value = tile_best[l];
            uint index = tile_index[l];
            combine(value, index, tile_best[l + s], tile_index[l + s]);
            tile_best[l] = value;
            tile_index[l] = index;
        }
        tile_barrier();
    }
    if (l == 0u) {
        best = tile_best[0];
        best_index = tile_index[0];
#else
    {
#endif
        buffer1.words[out0] = best.x;
        buffer1.words[out0 + 1u] = best.y;
        buffer1.words[out0 + 2u] = best_index;
        buffer1.words[out0 + 3u] = 0u;
    }
}
