#version 450
#extension GL_GOOGLE_include_directive : require
// reduce_kernel: one launch turns n elements of binding 0 into tile_count
// partial sums in binding 1, one per workgroup.
//
// Compiled once per instance with -D TILE_SIZE=<B> -D POW2=<0|1> (see
// CMakeLists.txt beside it), so that B, 2B and every tree step are constants and
// the tree (tile_tree.glsl) unrolls with no run-time test of B.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef POW2
#error "POW2 must be defined"
#endif

// CHECKED=1 and DROP_BARRIER=<s> build the race-checking variants that only
// the tests run (tile_tree.glsl).

#include <pelkar/vulkan_kernel.glsl>

#define B TILE_SIZE

#include "reduce_bindings.glsl"
#include "tile_tree.glsl"

void main() {
    const uint t = gl_WorkGroupID.x;
    const uint l = gl_LocalInvocationID.x;
    const uint n = params.n;
    const uint in0 = params.input_position;
    tile_tree_start(l);

    const uint step = 2u * B * params.tile_count;
    uint sum = 0u;
    const uint first = t * (2u * B) + l;
    uint i = first;
    uint iterations = 0u;
    while (i < n) {
#if POW2
        sum += buffer0.words[in0 + i] + buffer0.words[in0 + i + B];
#else
        sum += buffer0.words[in0 + i];
        if (i + B < n) sum += buffer0.words[in0 + i + B];
#endif
        i += step;
        ++iterations;
    }
    // Counted against the closed form: a test of i < n here would be folded
    // away by compilers that know how the loop exits.
    const uint expected = first < n ? (n - first - 1u) / step + 1u : 0u;
    if (iterations != expected) pelkar_launch_unfinished();

    tile_tree(sum, l, t);
}
