// The Vulkan back end's builds of exact_sum_kernel: SPIR-V images compiled
// from exact_sum.comp at build time (see CMakeLists.txt beside this file).
#include <cstdint>
#include <span>

#include <pelkar/vulkan_kernel.hpp>
#include "exact_sum_kernels.hpp"

namespace pelkar::kernel_builds::vulkan {
namespace {

struct ExactImage {
    std::uint32_t tile_size;
    bool is_double;
    std::span<const std::uint32_t> words;
};

// exact_sum_kernel_<B>_<double>[] and kExactImages.
#include "exact_sum_images.inc"

}  // namespace

KernelBuild exact_sum_kernel_build(std::uint32_t tile_size, bool is_double) {
    for (const ExactImage& image : kExactImages)
        if (image.tile_size == tile_size && image.is_double == is_double)
            return {kVulkanBackEnd, image.words.data(), image.words.size_bytes()};
    return {kVulkanBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::vulkan
