// The Vulkan back end's builds of reduce_kernel and of the fill-device
// kernel: SPIR-V images compiled from reduce_kernel.comp and fill_kernel.comp
// at build time (see CMakeLists.txt beside this file).
#include <cstdint>
#include <span>

#include <pelkar/vulkan_kernel.hpp>
#include "kernel_builds.hpp"

namespace pelkar::kernel_builds::vulkan {
namespace {

struct Image {
    std::uint32_t tile_size;
    bool pow2;
    std::span<const std::uint32_t> words;
};

struct FillImage {
    std::uint32_t tile_size;
    bool subgroup;
    std::span<const std::uint32_t> words;
};

// reduce_kernel_<B>_<pow2>[], each holding glslc's words, and kImages;
// fill_kernel_<B>_<subgroup>[] and kFillImages.
#include "reduce_kernel_images.inc"

}  // namespace

KernelBuild reduce_kernel_build(std::uint32_t tile_size, bool pow2) {
    for (const Image& image : kImages)
        if (image.tile_size == tile_size && image.pow2 == pow2)
            return {kVulkanBackEnd, image.words.data(), image.words.size_bytes()};
    return {kVulkanBackEnd, nullptr, 0};
}

KernelBuild fill_kernel_build(std::uint32_t tile_size, bool subgroup) {
    for (const FillImage& image : kFillImages)
        if (image.tile_size == tile_size && image.subgroup == subgroup)
            return {kVulkanBackEnd, image.words.data(), image.words.size_bytes()};
    return {kVulkanBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::vulkan
