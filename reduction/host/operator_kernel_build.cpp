// The host emulation's builds of the operator kernel: the compiled C++
// instances, one per (element, operation) of kOperatorInstances and tile size,
// each with the tile-shared step only: the emulation has no subgroups.
#include <array>
#include <cstdint>
#include <utility>

#include <pelkar/host_kernel.hpp>
#include "operator_kernel.hpp"
#include "operator_kernels.hpp"

namespace pelkar::kernel_builds::host {
namespace {

constexpr std::size_t kTileSizeCount = kOperatorTileSizes.size();

template <std::size_t I>
constexpr HostKernel build_of() {
    constexpr OperatorInstance instance = kOperatorInstances[I / kTileSizeCount];
    return OperatorKernelOnHost<instance.element, instance.operation,
                                kOperatorTileSizes[I % kTileSizeCount]>::host_kernel();
}
template <std::size_t... I>
constexpr std::array<HostKernel, sizeof...(I)> make_builds(std::index_sequence<I...>) {
    return {build_of<I>()...};
}
constexpr auto kBuilds = make_builds(std::make_index_sequence<kOperatorInstances.size() * kTileSizeCount>{});

}  // namespace

KernelBuild operator_kernel_build(std::uint32_t tile_size, bool subgroup, int element, int operation) {
    const int index = operator_instance_index(element, operation);
    for (std::size_t s = 0; s < kTileSizeCount && index >= 0 && !subgroup; ++s)
        if (kOperatorTileSizes[s] == tile_size)
            return {kHostBackEnd, &kBuilds[static_cast<std::size_t>(index) * kTileSizeCount + s], sizeof(HostKernel)};
    return {kHostBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::host
