// One direct launch of a dispatch-table row, for the tests that drive the
// instances themselves rather than through a Reducer.
#pragma once

#include <cstdint>
#include <vector>

#include <pelkar/accel.hpp>
#include "reduction/kernel_launch.hpp"

namespace pelkar_test {

// The `tiles` partial sums that `row` leaves for all of `values`, launched on `on`.
inline std::vector<std::uint32_t> launch_row(const pelkar::DispatchRow& row, const pelkar::accelerator_view& on,
                                             const std::vector<std::uint32_t>& values, std::uint32_t tiles) {
    const auto n = static_cast<std::uint32_t>(values.size());
    pelkar::array data(static_cast<int>(n), values, on);
    std::vector<std::uint32_t> partials(tiles);
    const pelkar::array_view<std::uint32_t> out(static_cast<int>(tiles), partials);
    pelkar::launch_reduction(on, *row.kernel, {static_cast<int>(tiles), static_cast<int>(row.tile_size)},
                             {pelkar::array_view<std::uint32_t>(data), out, n, tiles});
    out.synchronize();
    return partials;
}

}  // namespace pelkar_test
