// The OpenCL back end's builds of the operator kernel: operator.cl, embedded
// with its layout before it (see CMakeLists.txt beside this file), built with
// each instance's tile size, element, operation and tile step. The subgroup
// step is OpenCL C 2.0's (cl_khr_subgroups extends 2.0), built only where
// the plan asks for it, on devices that offer sub-groups; a tile of one
// thread has no step to take and no subgroup build.
#include <array>
#include <cstdint>
#include <string>

#include <pelkar/opencl_kernel.hpp>
#include "operator_kernels.hpp"

namespace pelkar::kernel_builds::opencl {
namespace {

// kOperatorSource.
#include "operator_source.inc"

struct Instance {
    std::string options;
    OpenClProgram program;
};

constexpr std::size_t kTileSizeCount = kOperatorTileSizes.size();
// Per instance and tile size: the tile-shared tree, then the subgroup step.
constexpr std::size_t kVariants = kTileSizeCount * 2;

// Made at first use and kept for the whole process, exit included.
const std::array<Instance, kOperatorInstances.size() * kVariants>& instances() {
    static const auto& made = *[] {
        auto* all = new std::array<Instance, kOperatorInstances.size() * kVariants>();
        for (std::size_t i = 0; i < kOperatorInstances.size(); ++i)
            for (std::size_t v = 0; v < kVariants; ++v) {
                const bool subgroup = v % 2 == 1;
                Instance& instance = (*all)[i * kVariants + v];
                instance.options = std::string(subgroup ? "-cl-std=CL2.0" : "-cl-std=CL1.2") +
                                   " -D TILE_SIZE=" + std::to_string(kOperatorTileSizes[v / 2]) +
                                   " -D ELEMENT=" + std::to_string(kOperatorInstances[i].element) +
                                   " -D OPERATION=" + std::to_string(kOperatorInstances[i].operation) +
                                   " -D SUBGROUP=" + (subgroup ? "1" : "0");
                instance.program = {kOperatorSource, instance.options, "operator_kernel"};
            }
        return all;
    }();
    return made;
}

}  // namespace

KernelBuild operator_kernel_build(std::uint32_t tile_size, bool subgroup, int element, int operation) {
    const int index = operator_instance_index(element, operation);
    for (std::size_t s = 0; s < kTileSizeCount && index >= 0 && !(subgroup && tile_size == 1); ++s)
        if (kOperatorTileSizes[s] == tile_size)
            return {kOpenClBackEnd,
                    &instances()[static_cast<std::size_t>(index) * kVariants + 2 * s + (subgroup ? 1 : 0)].program,
                    sizeof(OpenClProgram)};
    return {kOpenClBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::opencl
