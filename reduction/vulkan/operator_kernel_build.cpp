// The Vulkan back end's builds of the operator kernel: SPIR-V images compiled
// from operator.comp at build time (see CMakeLists.txt beside this file).
#include <cstdint>
#include <span>

#include <pelkar/operator_layout.h>
#include <pelkar/vulkan_kernel.hpp>
#include "kernel_builds.hpp"

namespace pelkar::kernel_builds::vulkan {
namespace {

struct OperatorImage {
    std::uint32_t tile_size;
    bool subgroup;
    int element;
    int operation;
    std::span<const std::uint32_t> words;
};

// operator_kernel_<B>_<subgroup>_<element>_<operation>[] and kOperatorImages.
#include "operator_images.inc"

}  // namespace

KernelBuild operator_kernel_build(std::uint32_t tile_size, bool subgroup, int element, int operation) {
    for (const OperatorImage& image : kOperatorImages)
        if (image.tile_size == tile_size && image.subgroup == subgroup && image.element == element &&
            image.operation == operation)
            return {kVulkanBackEnd, image.words.data(), image.words.size_bytes()};
    return {kVulkanBackEnd, nullptr, 0};
}

}  // namespace pelkar::kernel_builds::vulkan
