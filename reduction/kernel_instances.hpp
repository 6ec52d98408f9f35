// The instances of reduce_kernel, from which the dispatch table and the tests
// that visit every row are derived. The tile sizes are CMake's lists
// (PELKAR_TILE_SIZES and PELKAR_FILL_TILE_SIZES in reduction/CMakeLists.txt),
// from which each back end's builds are made too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelkar {

inline constexpr auto kTileSizes = std::to_array<std::uint32_t>({
#include "pelkar_tile_sizes.inc"
});
inline constexpr std::array<bool, 2> kFamilies{true, false};  // pow2 first, as the table is held

// The tile sizes of the fill-device kernel, each built with the subgroup tree
// and with the tile-shared one (PELKAR_FILL_TILE_SIZES). A device whose
// largest tile is below the smallest here keeps the default plan.
inline constexpr auto kFillTileSizes = std::to_array<std::uint32_t>({
#include "pelkar_fill_tile_sizes.inc"
});

// Row r of the dispatch table is (row_tile_size(r), row_pow2(r)).
inline constexpr std::size_t kRowCount = kFamilies.size() * kTileSizes.size();
constexpr std::uint32_t row_tile_size(std::size_t row) { return kTileSizes[row % kTileSizes.size()]; }
constexpr bool row_pow2(std::size_t row) { return kFamilies[row / kTileSizes.size()]; }

}  // namespace pelkar
