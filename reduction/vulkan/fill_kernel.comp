#version 450
#extension GL_GOOGLE_include_directive : require
// The fill-device kernel: one launch turns n elements of binding 0 into
// tile_count partial sums in binding 1, one per workgroup, for any number of
// workgroups: each thread reads four-word vectors grid-stride, several of
// them per trip, with the misaligned head and the tail read as words.
//
// Compiled once per instance with -D TILE_SIZE=<B> -D SUBGROUP=<0|1> (see
// CMakeLists.txt beside it): SUBGROUP=1 adds each subgroup's sums with
// subgroup arithmetic, 0 runs the tile-shared tree of tile_tree.glsl.
// CHECKED=1 builds the race-checking variant that only the tests run.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef SUBGROUP
#error "SUBGROUP must be defined"
#endif
#if SUBGROUP
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif

#include <pelkar/vulkan_kernel.glsl>

#define B TILE_SIZE

#include "reduce_bindings.glsl"

// The same memory as four-word vectors: the widest load every device takes.
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_0, std430) readonly buffer Buffer0Vectors {
    uvec4 vectors[];
} buffer0_vectors;

#include "tile_tree.glsl"

// Unrolled trips: each thread has this many vector loads in flight at once.
const uint kVectorsPerTrip = 4u;

// This thread's sum of its share of the n words from in0: the head up to the
// first word at a multiple of four, the vectors grid-stride (kVectorsPerTrip
// at a time, then one at a time), and the tail past the last whole vector.
uint fill_accumulate(uint g, uint threads, uint in0, uint n) {
    const uint head = min((4u - (in0 & 3u)) & 3u, n);
    const uint vectors = (n - head) >> 2;
    const uint v0 = (in0 + head) >> 2;
    const uint tail_start = in0 + head + 4u * vectors;
    const uint tail = (n - head) & 3u;
    uint sum = 0u;
    if (g < head) sum += buffer0.words[in0 + g];
    if (g < tail) sum += buffer0.words[tail_start + g];

    const uint trip = kVectorsPerTrip * threads;
    const uint last_offset = (kVectorsPerTrip - 1u) * threads;
    uint k = g;
    uint iterations = 0u;
    while (k + last_offset < vectors) {
        const uvec4 a = buffer0_vectors.vectors[v0 + k];
        const uvec4 b = buffer0_vectors.vectors[v0 + k + threads];
        const uvec4 c = buffer0_vectors.vectors[v0 + k + 2u * threads];
        const uvec4 d = buffer0_vectors.vectors[v0 + k + 3u * threads];
        const uvec4 s = (a + b) + (c + d);
        sum += (s.x + s.y) + (s.z + s.w);
        k += trip;
        ++iterations;
    }
    while (k < vectors) {
        const uvec4 a = buffer0_vectors.vectors[v0 + k];
        sum += (a.x + a.y) + (a.z + a.w);
        k += threads;
        ++iterations;
    }
    // Counted against the closed form, as in the default kernel below.
    const uint unrolled = g + last_offset < vectors ? (vectors - 1u - g - last_offset) / trip + 1u : 0u;
    const uint rest_from = g + unrolled * trip;
    const uint rest = rest_from < vectors ? (vectors - 1u - rest_from) / threads + 1u : 0u;
    if (iterations != unrolled + rest) pelkar_launch_unfinished();
    return sum;
}

#if SUBGROUP
// The tile's sum from each thread's: one subgroup addition per subgroup, its
// result in tile_shared, and the first subgroup adds those up. Correct for
// any subgroup size the driver picks, 1 included.
void subgroup_tree(uint sum, uint l, uint t) {
    const uint partial = subgroupAdd(sum);
    if (subgroupElect()) SHARED_WRITE(gl_SubgroupID, partial);
    tile_barrier();
    if (gl_SubgroupID == 0u) {
        uint total = 0u;
        for (uint j = gl_SubgroupInvocationID; j < gl_NumSubgroups; j += gl_SubgroupSize) total += SHARED_READ(j);
        total = subgroupAdd(total);
        if (subgroupElect()) buffer1.words[params.output_position + t] = total;
    }
}
#endif

void main() {
    const uint t = gl_WorkGroupID.x;
    const uint l = gl_LocalInvocationID.x;
    const uint n = params.n;
    const uint in0 = params.input_position;
    tile_tree_start(l);

    const uint sum = fill_accumulate(t * B + l, B * params.tile_count, in0, n);

#if SUBGROUP
    subgroup_tree(sum, l, t);
#else
    tile_tree(sum, l, t);
#endif
}
