// A view cut into the parts that one launch each reads: one per piece of
// device memory that it covers (or per binding's worth of host memory), none
// longer than a launch's 32-bit n and the kernels' word positions count.
#pragma once

#include <algorithm>
#include <cstdint>

#include <pelkar/accel.hpp>

#include "fill_plan.hpp"

namespace pelkar {

// The most elements of T that one launch reads: kMaxLaunchWords words, cut
// to whole 64-byte lines so that every later part starts on a line, as the
// first does.
template <typename T>
inline constexpr std::int64_t kMaxLaunchExtent = static_cast<std::int64_t>(kMaxLaunchWords * sizeof(std::uint32_t) /
                                                                           64 * 64 / sizeof(T));

// Calls launch_one(part, first) for each part of `values` in order, `first`
// being the index of the part's element 0 within `values`, so that a
// position found in a part is `first` plus its position there.
template <typename T, typename LaunchOne>
void for_each_launch_part(const array_view<T>& values, const accelerator_view& on, LaunchOne&& launch_one) {
    const std::int64_t extent = values.get_extent();
    for (std::int64_t first = 0; first < extent;) {
        const array_view<T> rest = first == 0 ? values : values.section(first, extent - first);
        const std::int64_t count = std::min(rest.bindable_extent(on), kMaxLaunchExtent<T>);
        launch_one(count == rest.get_extent() ? rest : rest.section(0, count), first);
        first += count;
    }
}

}  // namespace pelkar
