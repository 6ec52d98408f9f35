// How a compiled kernel reaches the runtime: a descriptor with one build per
// back end, the way a graphics runtime receives compiled shaders. The runtime
// knows nothing of what a kernel computes.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelkar {

// One back end's compiled form of a kernel. What `code` points at is that back
// end's own format (the host emulation: its entry points; Vulkan: a SPIR-V
// image), so a new back end adds builds without changing this struct.
struct KernelBuild {
    std::string_view back_end;  // the name of the back end that runs it
    const void* code;
    std::size_t size_bytes;
};

struct Kernel {
    std::string_view name;            // printable, unique among the program's kernels
    std::uint32_t tile_size;          // threads per tile, fixed at compile time
    std::uint32_t tile_shared_words;  // tile-shared memory per tile, in 32-bit words
    std::span<const KernelBuild> builds;

    // The build that `back_end` runs, or null when the kernel has none for it.
    const KernelBuild* build_for(std::string_view back_end) const {
        for (const KernelBuild& build : builds)
            if (build.back_end == back_end) return &build;
        return nullptr;
    }
};

}  // namespace pelkar
