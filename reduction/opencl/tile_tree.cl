// The local-memory tree of both sum kernels (reduce_kernel.cl and
// fill_kernel.cl), prepended to each of them when it is embedded, as
// tile_tree.glsl is to their Vulkan twins: it reads TILE_SIZE from the build
// options, since it comes before the kernel's own definitions.

// One tree step of distance s: entry l takes in entry l + s. The barrier
// after it orders the step's local writes before the next step's reads.
#define TREE_STEP(s)                                         \
    if (l < (s)) tile_shared[l] += tile_shared[l + (s)];     \
    barrier(CLK_LOCAL_MEM_FENCE);

// Work-item l's sum into the tile's tile_shared (TILE_SIZE words, at least
// 2) and the tree's steps; what it returns to work-item 0 is the tile's sum.
// Every step's distance is a constant, so the tree unrolls with no run-time
// test of the tile size.
#if TILE_SIZE > 1
uint tile_tree(__local uint* tile_shared, uint sum, uint l) {
    tile_shared[l] = sum;
    barrier(CLK_LOCAL_MEM_FENCE);
    // s = TILE_SIZE/2 down to 2, each followed by a barrier that every
    // work-item reaches; s = 1 has none, since only work-item 0 takes part in
    // it and only work-item 0 reads its result.
#if TILE_SIZE > 256
    TREE_STEP(256u)
#endif
#if TILE_SIZE > 128
    TREE_STEP(128u)
#endif
#if TILE_SIZE > 64
    TREE_STEP(64u)
#endif
#if TILE_SIZE > 32
    TREE_STEP(32u)
#endif
#if TILE_SIZE > 16
    TREE_STEP(16u)
#endif
#if TILE_SIZE > 8
    TREE_STEP(8u)
#endif
#if TILE_SIZE > 4
    TREE_STEP(4u)
#endif
#if TILE_SIZE > 2
    TREE_STEP(2u)
#endif
    return tile_shared[0] + tile_shared[1];
}
#endif
