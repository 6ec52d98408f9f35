#include "operator_kernels.hpp"

#include <vector>

namespace pelkar {

// Every back end compiled into the engine builds the operator kernel.
#define PELKAR_BACK_END(name)                                                                              \
    namespace kernel_builds::name {                                                                        \
    /* The build of (tile_size, subgroup, element, operation); code is null when it has none. */           \
    KernelBuild operator_kernel_build(std::uint32_t tile_size, bool subgroup, int element, int operation); \
    }
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END

std::string operator_instance_name(const OperatorInstance& instance) {
    static constexpr const char* kElements[] = {"uint32", "int32", "float", "uint64", "int64", "double"};
    static constexpr const char* kOperations[] = {"min", "max", "sum", "widened_sum"};
    return std::string(kOperations[instance.operation]) + "<" + kElements[instance.element] + ">";
}

namespace {

struct OperatorKernel {
    std::string name;
    std::vector<KernelBuild> builds;
    Kernel kernel;
};

// One per instance, tile size and tile step (subgroup first), made at first
// use and kept for the whole process (also while it exits).
constexpr std::size_t kVariants = kOperatorTileSizes.size() * 2;

const std::vector<OperatorKernel>& operator_kernels() {
    static const std::vector<OperatorKernel>& kernels = *[] {
        auto* made = new std::vector<OperatorKernel>(kOperatorInstances.size() * kVariants);
        for (std::size_t i = 0; i < kOperatorInstances.size(); ++i)
            for (std::size_t v = 0; v < kVariants; ++v) {
                const OperatorInstance& instance = kOperatorInstances[i];
                const std::uint32_t tile_size = kOperatorTileSizes[v / 2];
                const bool subgroup = v % 2 == 0;
                OperatorKernel& k = (*made)[i * kVariants + v];
                k.name = operator_instance_name(instance) + "/" + std::to_string(tile_size) +
                         (subgroup ? "/subgroup" : "/tile-shared");
#define PELKAR_BACK_END(name)                                                                                      \
    if (const KernelBuild build =                                                                                  \
            kernel_builds::name::operator_kernel_build(tile_size, subgroup, instance.element, instance.operation); \
        build.code != nullptr)                                                                                     \
        k.builds.push_back(build);
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
                // Each thread's key or sum (two words) and index.
                k.kernel = Kernel{k.name, tile_size, tile_size == 1 ? 0 : 3 * tile_size, k.builds};
            }
        return made;
    }();
    return kernels;
}

}  // namespace

const Kernel* operator_kernel(std::size_t index, std::uint32_t tile_size, bool subgroup) {
    if (index >= kOperatorInstances.size()) return nullptr;
    for (std::size_t s = 0; s < kOperatorTileSizes.size(); ++s)
        if (kOperatorTileSizes[s] == tile_size)
            return &operator_kernels()[index * kVariants + 2 * s + (subgroup ? 0 : 1)].kernel;
    return nullptr;
}

}  // namespace pelkar
