// The host emulation's builds of reduce_kernel: the compiled C++ instances.
#include <array>
#include <utility>

#include "kernel_builds.hpp"
#include "kernel_instances.hpp"
#include "reduce_kernel.hpp"

namespace pelkar::kernel_builds::host {
namespace {

// One object with static storage per row, so its address is a constant that kTable can hold and a
// returned KernelBuild can point to.
template <std::size_t Row>
constexpr HostKernel kHostKernel = ReduceKernel<row_tile_size(Row), row_pow2(Row)>::host_kernel();

template <std::size_t... Row>
constexpr std::array<const HostKernel*, kRowCount> make_table(std::index_sequence<Row...>) {
    return {&kHostKernel<Row>...};
}

constexpr std::array<const HostKernel*, kRowCount> kTable = make_table(std::make_index_sequence<kRowCount>{});

}  // namespace

KernelBuild reduce_kernel_build(std::uint32_t tile_size, bool pow2) {
    // kTable is indexed by the same row numbers that instantiated kHostKernel, so the matching
    // row's entry has exactly this tile size and family.
    for (std::size_t row = 0; row < kRowCount; ++row)
        if (row_tile_size(row) == tile_size && row_pow2(row) == pow2)
            return {kHostBackEnd, kTable[row], sizeof(HostKernel)};
    // No row matches: a null kernel of size 0.
    return {kHostBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::host
