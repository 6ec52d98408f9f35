#include "reduction/kernel_launch.hpp"

#include <array>
#include <string>
#include <utility>

#include "reduction/kernel_instances.hpp"
#include "reduction/reduce_kernel.hpp"
#include "reduction/reduce_kernel_spirv.hpp"
#include "reduction/reduce_params.hpp"

namespace reduction {
namespace {

constexpr std::size_t kRowCount = kFamilies.size() * kTileSizes.size();

template <std::size_t Row>
constexpr std::uint32_t tile_size_of = kTileSizes[Row % kTileSizes.size()];
template <std::size_t Row>
constexpr bool pow2_of = kFamilies[Row / kTileSizes.size()];

std::string instance_name(std::uint32_t tile_size, bool pow2) {
    return "reduce_kernel<" + std::to_string(tile_size) + (pow2 ? ", pow2>" : ", general>");
}

template <std::size_t Row>
const accel::Kernel& kernel_of() {
    constexpr std::uint32_t tile_size = tile_size_of<Row>;
    constexpr bool pow2 = pow2_of<Row>;
    static const std::string name = instance_name(tile_size, pow2);
    static const accel::Kernel kernel{name,
                                      tile_size,
                                      tile_size == 1 ? 0 : tile_size,
                                      ReduceKernel<tile_size, pow2>::host_kernel(),
                                      reduce_kernel_spirv(tile_size, pow2)};
    return kernel;
}

// Every row is this one function for its own instance.
template <std::size_t Row>
void launch_reduce_kernel(const accel::accelerator_view& on, accel::launch_shape shape, KernelParams params) {
    const ReduceParams block{static_cast<std::uint32_t>(params.input.position()),
                             static_cast<std::uint32_t>(params.output.position()), params.n,
                             params.tile_count};
    accel::launch(on, kernel_of<Row>(), shape, params.input, params.output,
                  std::as_bytes(std::span(&block, 1)));
}

template <std::size_t... Row>
std::array<DispatchRow, kRowCount> make_table(std::index_sequence<Row...>) {
    return {DispatchRow{tile_size_of<Row>, pow2_of<Row>, &kernel_of<Row>(), &launch_reduce_kernel<Row>}...};
}

}  // namespace

std::span<const DispatchRow> dispatch_table() {
    static const std::array<DispatchRow, kRowCount> table = make_table(std::make_index_sequence<kRowCount>{});
    return table;
}

const DispatchRow* find_dispatch_row(std::uint32_t tile_size, bool pow2) {
    for (const DispatchRow& row : dispatch_table())
        if (row.tile_size == tile_size && row.pow2 == pow2) return &row;
    return nullptr;
}

}  // namespace reduction
