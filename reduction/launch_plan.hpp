// How reduce() shapes its one launch for n elements.
#pragma once

#include <cstdint>

#include "kernel_instances.hpp"

namespace pelkar {

inline constexpr std::uint32_t kMaxTileSize = 512;
inline constexpr std::uint32_t kMaxTiles = 64;

struct LaunchPlan {
    std::uint32_t tile_size;   // B: a power of two, 1 to the cap
    std::uint32_t tile_count;  // 1 to kMaxTiles
    bool pow2;                 // n is a power of two of at least 2
};

// The largest tile size of the instances that a device allowing at most
// `device_max` threads per tile can run; 0 when it can run none.
constexpr std::uint32_t tile_size_cap(std::uint32_t device_max) {
    for (const std::uint32_t tile_size : kTileSizes)  // largest first
        if (tile_size <= device_max) return tile_size;
    return 0;
}

// For n from 1 to kMaxLaunchWords (2^31 - 1), with tiles of at most `cap` threads (a tile size
// of the table). One step of 2B x tile_count elements covers any n below
// 2 x cap; and when pow2 is set, 2B and that step divide n, so the
// power-of-two kernels never read past the input.
constexpr LaunchPlan plan_launch(std::uint32_t n, std::uint32_t cap = kMaxTileSize) {
    std::uint32_t tile_size = cap;
    if (n < 2 * cap) {
        // The smallest power of two not below ceil(n / 2).
        std::uint32_t c = ((n + 1) >> 1) - 1;
        c |= c >> 1;
        c |= c >> 2;
        c |= c >> 4;
        c |= c >> 8;
        c |= c >> 16;
        tile_size = c + 1;
    }
    std::uint32_t tile_count = (n - 1 + 2 * tile_size) / (2 * tile_size);
    if (tile_count > kMaxTiles) tile_count = kMaxTiles;
    return {tile_size, tile_count, (n & (n - 1)) == 0 && n >= 2};
}

}  // namespace pelkar
