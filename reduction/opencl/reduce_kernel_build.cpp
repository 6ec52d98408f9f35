// The OpenCL back end's builds of reduce_kernel: the one OpenCL C source of
// reduce_kernel.cl, embedded at build time (see CMakeLists.txt beside this
// file), with each instance's own build options.
#include <array>
#include <cstdint>
#include <string_view>

#include <pelkar/opencl_kernel.hpp>
#include "kernel_builds.hpp"
#include "kernel_instances.hpp"
#include "program_options.hpp"

namespace pelkar::kernel_builds::opencl {
namespace {

// kReduceKernelSource, the text of reduce_kernel.cl.
#include "reduce_kernel_source.inc"

template <std::uint32_t TileSize, bool Pow2>
struct Instance {
    static constexpr auto kOptions = program_options("CL1.2", TileSize, "POW2", Pow2);
    static constexpr OpenClProgram kProgram{kReduceKernelSource, std::string_view(kOptions.data()), "reduce_kernel"};
};

template <std::size_t... Row>
constexpr std::array<const OpenClProgram*, kRowCount> make_programs(std::index_sequence<Row...>) {
    return {&Instance<row_tile_size(Row), row_pow2(Row)>::kProgram...};
}

constexpr auto kPrograms = make_programs(std::make_index_sequence<kRowCount>{});

}  // namespace

KernelBuild reduce_kernel_build(std::uint32_t tile_size, bool pow2) {
    for (std::size_t row = 0; row < kRowCount; ++row)
        if (row_tile_size(row) == tile_size && row_pow2(row) == pow2)
            return {kOpenClBackEnd, kPrograms[row], sizeof(OpenClProgram)};
    return {kOpenClBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::opencl
