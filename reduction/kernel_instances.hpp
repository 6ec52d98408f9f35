// The one list from which every instance of reduce_kernel is derived: the
// dispatch table, the SPIR-V build (reduction/CMakeLists.txt reads the line of
// kTileSizes below) and the tests that visit every row.
#pragma once

#include <array>
#include <cstdint>

namespace reduction {

inline constexpr std::array<std::uint32_t, 10> kTileSizes{512, 256, 128, 64, 32, 16, 8, 4, 2, 1};
inline constexpr std::array<bool, 2> kFamilies{true, false};  // pow2 first, as the table is held

}  // namespace reduction
