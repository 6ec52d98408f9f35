// The Reducer's float and double sums: one launch of exact_sum_kernel per
// piece of device memory that the view covers, the tiles' accumulators added
// on the host, and one rounding at the end.
#include <pelkar/reducer.hpp>

#include <algorithm>
#include <span>

#include "exact_sum_kernels.hpp"
#include "launch_parts.hpp"
#include "reduce_params.hpp"

namespace pelkar {

template <exactly_summed T>
const Kernel& Reducer::exact_kernel() {
    const Kernel*& kernel = exact_kernels_[std::same_as<T, double> ? 1 : 0];
    if (kernel == nullptr) {
        // The largest tile size that this accelerator allows (the last is 1).
        const auto fits = std::find_if(kExactTileSizes.begin(), kExactTileSizes.end(),
                                       [&](std::uint32_t size) { return size <= tile_size_cap; });
        const Kernel* chosen = exact_sum_kernel<T>(fits != kExactTileSizes.end() ? *fits : 1);
        pelkar::prepare(accel_view, *chosen);
        exact_words_.resize(std::size_t{kExactMaxTiles} * exact_sum<double>::kTileWords);
        kernel = chosen;
    }
    return *kernel;
}

template <exactly_summed T>
void Reducer::accumulate_in_one_launch(const array_view<T>& values, const Kernel& kernel, exact_sum<T>& total) {
    constexpr std::size_t kTileWords = exact_sum<T>::kTileWords;
    const auto n = static_cast<std::uint32_t>(values.get_extent());
    const std::uint32_t tiles =
        exact_tile_count(n, kernel.tile_size, accel_view.get_accelerator().get_limits().max_tile_count);
    const array_view<std::uint32_t> input = values.template reinterpret_as<std::uint32_t>();
    array_view<std::uint32_t> output(static_cast<int>(tiles * kTileWords), exact_words_);
    output.mark_write_only();
    // Positions in words: the kernel reads a double as two of them.
    const ReduceParams block{static_cast<std::uint32_t>(input.binding_position()),
                             static_cast<std::uint32_t>(output.binding_position()), n, tiles};
    pelkar::launch(accel_view, kernel, {static_cast<int>(tiles), static_cast<int>(kernel.tile_size)}, input, output,
                   std::as_bytes(std::span(&block, 1)));
    output.synchronize();
    for (std::uint32_t t = 0; t < tiles; ++t)
        total.add_tile(std::span<const std::uint32_t, kTileWords>(exact_words_.data() + t * kTileWords, kTileWords));
}

template <exactly_summed T>
exact_sum<T> Reducer::accumulate(array_view<T> values) {
    // Only a moved-from view has no elements.
    if (values.get_extent() < 1) detail::throw_moved_from_view();
    const std::lock_guard lock(turn_);
    const Kernel& kernel = exact_kernel<T>();
    // The parts' sums add up exactly like the tiles'.
    exact_sum<T> total;
    for_each_launch_part(values, accel_view, [&](const array_view<T>& part, std::int64_t) {
        accumulate_in_one_launch(part, kernel, total);
    });
    return total;
}

float Reducer::reduce(array_view<float> values) { return accumulate(values).value(); }
double Reducer::reduce(array_view<double> values) { return accumulate(values).value(); }

template exact_sum<float> Reducer::accumulate(array_view<float>);
template exact_sum<double> Reducer::accumulate(array_view<double>);

}  // namespace pelkar
