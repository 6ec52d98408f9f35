#include <pelkar/reducer.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "fill_plan.hpp"
#include "kernel_launch.hpp"
#include "launch_parts.hpp"
#include "launch_plan.hpp"

namespace pelkar {
namespace {

std::uint32_t cap_for(const pelkar::accelerator_view& on) {
    const pelkar::accelerator device = on.get_accelerator();
    const std::uint32_t cap = tile_size_cap(device.get_limits().max_tile_size);
    if (cap == 0)
        throw pelkar::runtime_exception("Accelerator \"" + std::string(device.get_device_path()) +
                                            "\" allows no tile of even one thread.",
                                        pelkar::kInvalidArgument);
    return cap;
}

}  // namespace

Reducer::Reducer() : Reducer(pelkar::accelerator(pelkar::accelerator::default_accelerator).get_default_view()) {}

Reducer::Reducer(pelkar::accelerator_view on)
    : partial_sums(kMaxTiles, 0), accel_view(std::move(on)), tile_size_cap(cap_for(accel_view)) {
    prepare_default_plan();
}

Reducer::Reducer(pelkar::accelerator_view on, fill_device_t)
    : partial_sums(kMaxTiles, 0), accel_view(std::move(on)), tile_size_cap(cap_for(accel_view)) {
    // The default plan's instances only where it stays: with the fill-device
    // plan no reduce() launches them.
    if (!take_fill_plan()) prepare_default_plan();
}

void Reducer::prepare_default_plan() {
    // Every instance that the plan can pick made ready now, so that no
    // reduce() pays for it; the device would refuse the larger ones.
    for (const DispatchRow& row : dispatch_table())
        if (row.tile_size <= tile_size_cap) pelkar::prepare(accel_view, *row.kernel);
}

bool Reducer::take_fill_plan() {
    const pelkar::accelerator device = accel_view.get_accelerator();
    const FillShape shape = fill_shape(device.get_limits());
    if (shape.tile_size == 0) return false;
    const pelkar::Kernel* kernel = pelkar::fill_kernel(shape.tile_size, shape.subgroup);
    // A back end with no build of the kernel (the host emulation), or a
    // device that cannot run its tile, refuses it: the default plan stays.
    try {
        pelkar::prepare(accel_view, *kernel);
    } catch (const pelkar::runtime_exception& e) {
        if (e.get_error_code() != pelkar::kInvalidArgument) throw;
        return false;
    }
    fill_kernel_ = kernel;
    fill_tile_size_ = shape.tile_size;
    fill_device_tiles_ = shape.device_tiles;
    partial_sums.assign(std::max<std::size_t>(kMaxTiles, fill_max_tiles(shape)), 0);
    return true;
}

std::uint32_t Reducer::reduce(pelkar::array_view<std::uint32_t> values) {
    // Only a moved-from view has no elements.
    if (values.get_extent() < 1) pelkar::detail::throw_moved_from_view();
    const std::lock_guard lock(turn_);
    // The parts' sums add up modulo 2^32 like any others.
    std::uint32_t total = 0;
    for_each_launch_part(values, accel_view, [&](const pelkar::array_view<std::uint32_t>& part, std::int64_t) {
        total += reduce_in_one_launch(part);
    });
    return total;
}

std::uint32_t Reducer::reduce_filling_device(const pelkar::array_view<std::uint32_t>& values) {
    const auto n = static_cast<std::uint32_t>(values.get_extent());
    const std::uint32_t tiles = fill_tile_count(n, {fill_tile_size_, false, fill_device_tiles_});
    pelkar::array_view<std::uint32_t> output(static_cast<int>(tiles), partial_sums);
    output.mark_write_only();
    launch_reduction(accel_view, *fill_kernel_, {static_cast<int>(tiles), static_cast<int>(fill_tile_size_)},
                     {values, output, n, tiles});
    // On the host: a second launch over the tiles' sums costs a launch's
    // fixed cost, far more than adding a few thousand words here.
    output.synchronize();
    std::uint32_t total = 0;
    for (std::uint32_t t = 0; t < tiles; ++t) total += partial_sums[t];
    return total;
}

std::uint32_t Reducer::reduce_in_one_launch(const pelkar::array_view<std::uint32_t>& values) {
    if (fill_kernel_) return reduce_filling_device(values);
    const auto n = static_cast<std::uint32_t>(values.get_extent());
    const LaunchPlan plan = plan_launch(n, tile_size_cap);

    pelkar::array_view<std::uint32_t> output(static_cast<int>(plan.tile_count), partial_sums);
    output.mark_write_only();

    // The plan only makes pairs that the table holds.
    const DispatchRow& row = *find_dispatch_row(plan.tile_size, plan.pow2);
    launch_reduction(accel_view, *row.kernel, {static_cast<int>(plan.tile_count), static_cast<int>(plan.tile_size)},
                     {values, output, n, plan.tile_count});

    output.synchronize();
    std::uint32_t total = 0;
    for (std::uint32_t t = 0; t < plan.tile_count; ++t) total += partial_sums[t];
    return total;
}

}  // namespace pelkar
