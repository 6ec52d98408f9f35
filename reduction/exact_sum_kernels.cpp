#include "exact_sum_kernels.hpp"

#include <string>
#include <vector>

namespace pelkar {

// Every back end compiled into the engine builds exact_sum_kernel.
#define PELKAR_BACK_END(name)                                                                \
    namespace kernel_builds::name {                                                          \
    /* The build of instance (tile_size, double or float); code is null when it has none. */ \
    KernelBuild exact_sum_kernel_build(std::uint32_t tile_size, bool is_double);             \
    }
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END

namespace {

struct ExactKernel {
    std::string name;
    std::vector<KernelBuild> builds;
    Kernel kernel;
};

// One per tile size, made at first use and kept for the whole process (also
// while it exits, for a sum run from an exit handler).
template <exactly_summed T>
const std::vector<ExactKernel>& exact_kernels() {
    static const std::vector<ExactKernel>& kernels = *[] {
        constexpr bool is_double = std::same_as<T, double>;
        auto* made = new std::vector<ExactKernel>(kExactTileSizes.size());
        for (std::size_t i = 0; i < kExactTileSizes.size(); ++i) {
            const std::uint32_t tile_size = kExactTileSizes[i];
            ExactKernel& k = (*made)[i];
            k.name = "exact_sum_kernel<" + std::to_string(tile_size) + (is_double ? ", double>" : ", float>");
#define PELKAR_BACK_END(name)                                                                        \
    if (const KernelBuild build = kernel_builds::name::exact_sum_kernel_build(tile_size, is_double); \
        build.code != nullptr)                                                                       \
        k.builds.push_back(build);
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
            // A round's limbs of every thread (two words each: 9 limbs of a
            // float's, 8 of a double's), and the flags word.
            const std::uint32_t chunk = is_double ? 8 : 9;
            k.kernel = Kernel{k.name, tile_size, tile_size == 1 ? 0 : 2 * chunk * tile_size + 1, k.builds};
        }
        return made;
    }();
    return kernels;
}

}  // namespace

template <exactly_summed T>
const Kernel* exact_sum_kernel(std::uint32_t tile_size) {
    for (std::size_t i = 0; i < kExactTileSizes.size(); ++i)
        if (kExactTileSizes[i] == tile_size) return &exact_kernels<T>()[i].kernel;
    return nullptr;
}

template const Kernel* exact_sum_kernel<float>(std::uint32_t);
template const Kernel* exact_sum_kernel<double>(std::uint32_t);

}  // namespace pelkar
