// How a compiled kernel reaches the runtime: a descriptor with one build per
// back end, the way a graphics runtime receives compiled shaders. The runtime
// knows nothing of what a kernel computes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace accel {

// What the host build of a kernel sees of one launch.
struct HostLaunch {
    std::uint32_t* bindings[2];  // element 0 of the buffers bound as 0 and 1
    const void* params;          // the parameter block, as handed to launch()
    std::uint32_t tile_count;
};

// The host build of a kernel, cut at the kernel's first tile barrier.
//
// The host emulation runs a tile's threads one after another from barrier to
// barrier. Until the first barrier the threads of a tile are independent, so
// that phase is handed over by ranges of threads, which the runtime may give to
// several workers at once (disjoint ranges of one tile). Everything after it
// runs for the whole tile on one worker. A host kernel keeps no private value
// across its first barrier: what it needs later it has stored in tile_shared.
struct HostKernel {
    // Threads [first, last) of `tile`, from the start to the first barrier.
    void (*until_first_barrier)(const HostLaunch& launch, std::uint32_t tile,
                                std::uint32_t first, std::uint32_t last,
                                std::uint32_t* tile_shared);
    // Every thread of `tile` from its first barrier to the end; null for a
    // kernel without barriers.
    void (*after_first_barrier)(const HostLaunch& launch, std::uint32_t tile,
                                std::uint32_t* tile_shared);
};

struct Kernel {
    std::string_view name;     // printable, unique among the program's kernels
    std::uint32_t tile_size;   // threads per tile, fixed at compile time
    std::uint32_t tile_shared_words;  // tile-shared memory per tile, in 32-bit words
    HostKernel host;
    std::span<const std::uint32_t> spirv;  // SPIR-V image for the Vulkan back end
};

}  // namespace accel
