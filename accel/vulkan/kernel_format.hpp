// The Vulkan back end's form of a kernel build, for the kernels that provide
// one. No Vulkan type here.
#pragma once

#include <string_view>

namespace pelkar {

// The back-end name of Vulkan kernel builds; the build's code is a SPIR-V
// image (32-bit words) holding one compute shader whose entry point is main.
inline constexpr std::string_view kVulkanBackEnd = "vulkan";

}  // namespace pelkar
