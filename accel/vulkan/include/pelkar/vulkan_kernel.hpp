// The Vulkan back end's kernel interface: what a kernel build for it holds and
// how a launch binds the kernel's resources. No Vulkan type here.
#pragma once

#include <cstdint>
#include <string_view>

#include <pelkar/vulkan_kernel_layout.h>

namespace pelkar {

// The back-end name of Vulkan kernel builds; the build's code is a SPIR-V
// image (32-bit words) holding one compute shader whose entry point is main,
// with one workgroup per tile (local size: the kernel's tile size).
inline constexpr std::string_view kVulkanBackEnd = "vulkan";

namespace vulkan_kernel {

inline constexpr std::uint32_t kDescriptorSet = PELKAR_VULKAN_DESCRIPTOR_SET;
// The storage-buffer bindings of a launch's bindings 0 and 1, and of its status word.
inline constexpr std::uint32_t kBindings[2] = {PELKAR_VULKAN_BINDING_0, PELKAR_VULKAN_BINDING_1};
inline constexpr std::uint32_t kStatusBinding = PELKAR_VULKAN_STATUS_BINDING;
inline constexpr std::uint32_t kBindingCount = 3;
// The most parameter bytes a launch pushes.
inline constexpr std::uint32_t kMaxParamBytes = PELKAR_VULKAN_MAX_PARAM_BYTES;
// The status word's bit that voids a launch.
inline constexpr std::uint32_t kStatusUnfinished = PELKAR_VULKAN_STATUS_UNFINISHED;

}  // namespace vulkan_kernel
}  // namespace pelkar
