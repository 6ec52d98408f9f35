// The OpenCL back end's builds of the operator kernel: operator.cl, embedded
// with its layout before it (see CMakeLists.txt beside this file), built with
// each instance's tile size, element and operation; the tile-shared step only.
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

// Made at first use and kept for the whole process, exit included.
const std::array<Instance, kOperatorInstances.size() * kTileSizeCount>& instances() {
    static const auto& made = *[] {
        auto* all = new std::array<Instance, kOperatorInstances.size() * kTileSizeCount>();
        for (std::size_t i = 0; i < kOperatorInstances.size(); ++i)
            for (std::size_t s = 0; s < kTileSizeCount; ++s) {
                Instance& instance = (*all)[i * kTileSizeCount + s];
                instance.options = "-cl-std=CL1.2 -D TILE_SIZE=" + std::to_string(kOperatorTileSizes[s]) +
                                   " -D ELEMENT=" + std::to_string(kOperatorInstances[i].element) +
                                   " -D OPERATION=" + std::to_string(kOperatorInstances[i].operation);
                instance.program = {kOperatorSource, instance.options, "operator_kernel"};
            }
        return all;
    }();
    return made;
}

}  // namespace

KernelBuild operator_kernel_build(std::uint32_t tile_size, bool subgroup, int element, int operation) {
    const int index = operator_instance_index(element, operation);
    for (std::size_t s = 0; s < kTileSizeCount && index >= 0 && !subgroup; ++s)
        if (kOperatorTileSizes[s] == tile_size)
            return {kOpenClBackEnd, &instances()[static_cast<std::size_t>(index) * kTileSizeCount + s].program,
                    sizeof(OpenClProgram)};
    return {kOpenClBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::opencl
