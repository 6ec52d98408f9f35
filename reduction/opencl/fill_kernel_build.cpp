// The OpenCL back end's builds of the fill-device kernel: the OpenCL C source
// of fill_kernel.cl, embedded at build time (see CMakeLists.txt beside this
// file), with each instance's own build options.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <pelkar/opencl_kernel.hpp>
#include "kernel_builds.hpp"
#include "kernel_instances.hpp"
#include "program_options.hpp"

namespace pelkar::kernel_builds::opencl {
namespace {

// kFillKernelSource, the text of fill_kernel.cl.
#include "fill_kernel_source.inc"

// Sub-group functions are OpenCL C 2.0's (cl_khr_subgroups extends 2.0):
// the back end offers them only on devices of OpenCL C 2.x.
template <std::uint32_t TileSize, bool Subgroup>
struct Instance {
    static constexpr auto kOptions = program_options(Subgroup ? "CL2.0" : "CL1.2", TileSize, "SUBGROUP", Subgroup);
    static constexpr OpenClProgram kProgram{kFillKernelSource, std::string_view(kOptions.data()), "fill_kernel"};
};

// Both trees of each fill tile size, in the order of kFillTileSizes.
template <std::size_t... Size>
constexpr std::array<std::array<const OpenClProgram*, 2>, sizeof...(Size)> make_programs(std::index_sequence<Size...>) {
    return {{{&Instance<kFillTileSizes[Size], false>::kProgram, &Instance<kFillTileSizes[Size], true>::kProgram}...}};
}

constexpr auto kPrograms = make_programs(std::make_index_sequence<kFillTileSizes.size()>{});

}  // namespace

KernelBuild fill_kernel_build(std::uint32_t tile_size, bool subgroup) {
    for (std::size_t i = 0; i < kFillTileSizes.size(); ++i)
        if (kFillTileSizes[i] == tile_size)
            return {kOpenClBackEnd, kPrograms[i][subgroup ? 1 : 0], sizeof(OpenClProgram)};
    return {kOpenClBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::opencl
