// The host emulation's builds of exact_sum_kernel: the compiled C++ instances,
// one per tile size of kExactTileSizes and format.
#include <array>
#include <cstdint>
#include <utility>

#include <pelkar/host_kernel.hpp>
#include "exact_sum_kernel.hpp"
#include "exact_sum_kernels.hpp"

namespace pelkar::kernel_builds::host {
namespace {

template <exactly_summed T, std::size_t... I>
constexpr std::array<HostKernel, sizeof...(I)> make_builds(std::index_sequence<I...>) {
    return {ExactSumKernel<T, kExactTileSizes[I]>::host_kernel()...};
}
template <exactly_summed T>
constexpr auto kBuilds = make_builds<T>(std::make_index_sequence<kExactTileSizes.size()>{});

}  // namespace

KernelBuild exact_sum_kernel_build(std::uint32_t tile_size, bool is_double) {
    for (std::size_t i = 0; i < kExactTileSizes.size(); ++i)
        if (kExactTileSizes[i] == tile_size)
            return {kHostBackEnd, is_double ? &kBuilds<double>[i] : &kBuilds<float>[i], sizeof(HostKernel)};
    return {kHostBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::host
