#include <pelkar/reducer.hpp>

#include <utility>

#include "reduction/kernel_launch.hpp"
#include "reduction/launch_plan.hpp"

namespace pelkar {

Reducer::Reducer()
    : Reducer(pelkar::accelerator(pelkar::accelerator::default_accelerator).get_default_view()) {}

Reducer::Reducer(pelkar::accelerator_view on) : partial_sums(kMaxTiles, 0), accel_view(std::move(on)) {
    // Every instance made ready now, so that no reduce() pays for it.
    for (const DispatchRow& row : dispatch_table()) pelkar::prepare(accel_view, *row.kernel);
}

std::uint32_t Reducer::reduce(pelkar::array_view<std::uint32_t> values) {
    const int extent = values.get_extent();
    if (extent < 1)
        throw pelkar::runtime_exception("Invalid - values for each dimension must be > 0", pelkar::kInvalidArgument);
    const auto n = static_cast<std::uint32_t>(extent);
    const LaunchPlan plan = plan_launch(n);

    pelkar::array_view<std::uint32_t> output(static_cast<int>(plan.tile_count), partial_sums);
    output.mark_write_only();

    // The plan only makes pairs that the table holds.
    const DispatchRow& row = *find_dispatch_row(plan.tile_size, plan.pow2);
    row.launch_reduce_kernel(accel_view,
                             {static_cast<int>(plan.tile_count), static_cast<int>(plan.tile_size)},
                             {values, output, n, plan.tile_count});

    output.synchronize();
    std::uint32_t sum = 0;
    for (std::uint32_t t = 0; t < plan.tile_count; ++t) sum += partial_sums[t];
    return sum;
}

}  // namespace pelkar
