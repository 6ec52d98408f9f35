// The Vulkan builds of the bench's streaming kernels: one SPIR-V image of
// kernels/device_read.comp per way of streaming, built and embedded by
// CMakeLists.txt beside this file.
#include <iterator>
#include <span>

#include <pelkar/vulkan_kernel.hpp>
#include "stream_shapes.hpp"

namespace bench::stream_builds::vulkan {
namespace {

// stream_<copy>_<B>_<vectors>_<trip>[] and kStreamImages, in kStreamShapes' order.
#include "vulkan/stream_kernel_images.inc"
static_assert(std::size(kStreamImages) == std::size(kStreamShapes));

}  // namespace

pelkar::KernelBuild stream_kernel_build(std::size_t row) {
    const std::span<const std::uint32_t> words = kStreamImages[row];
    return {pelkar::kVulkanBackEnd, words.data(), words.size_bytes()};
}

}  // namespace bench::stream_builds::vulkan
