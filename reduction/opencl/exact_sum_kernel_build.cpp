// The OpenCL back end's builds of exact_sum_kernel: exact_sum.cl, embedded
// with the accumulator's layout before it (see CMakeLists.txt beside this
// file), built with each instance's tile size and format.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <pelkar/opencl_kernel.hpp>
#include "exact_sum_kernels.hpp"

namespace pelkar::kernel_builds::opencl {
namespace {

// kExactSumSource.
#include "exact_sum_source.inc"

struct Instance {
    std::string options;
    OpenClProgram program;
};

// Made at first use and kept for the whole process, exit included.
const std::array<Instance, 2 * kExactTileSizes.size()>& instances() {
    static const auto& made = *[] {
        auto* all = new std::array<Instance, 2 * kExactTileSizes.size()>();
        for (std::size_t i = 0; i < kExactTileSizes.size(); ++i)
            for (const bool is_double : {false, true}) {
                Instance& instance = (*all)[2 * i + (is_double ? 1 : 0)];
                instance.options = "-cl-std=CL1.2 -D TILE_SIZE=" + std::to_string(kExactTileSizes[i]) +
                                   (is_double ? " -D DOUBLE=1" : " -D DOUBLE=0");
                instance.program = {kExactSumSource, instance.options, "exact_sum_kernel"};
            }
        return all;
    }();
    return made;
}

}  // namespace

KernelBuild exact_sum_kernel_build(std::uint32_t tile_size, bool is_double) {
    for (std::size_t i = 0; i < kExactTileSizes.size(); ++i)
        if (kExactTileSizes[i] == tile_size)
            return {kOpenClBackEnd, &instances()[2 * i + (is_double ? 1 : 0)].program, sizeof(OpenClProgram)};
    return {kOpenClBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::opencl
