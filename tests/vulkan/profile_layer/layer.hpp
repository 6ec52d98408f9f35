#pragma once
// What the instance and device halves of the layer share.

#include "config.hpp"
#include "profile_view.hpp"

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <optional>
#include <string_view>

namespace pelkar_profile_layer {

inline constexpr const char* kLayerName = "VK_LAYER_PELKAR_device_profile";

// One line on stderr, after the layer's name.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Counts one call for the process; true, after a line on stderr, when the
// fault plan makes this call fail.
bool fault_fires(Call call);

// The loader's dispatch table pointer, the same for a device and its queues
// and command buffers.
inline void* dispatch_key(const void* handle) { return *static_cast<void* const*>(handle); }

// What the device half needs of a physical device: its instance's next
// vkGetInstanceProcAddr, for vkCreateDevice, and the profile's view of it.
struct PhysicalDeviceInfo {
    VkInstance instance;
    PFN_vkGetInstanceProcAddr next_get_instance_proc_addr;
    std::optional<ProfileView> view;
};
std::optional<PhysicalDeviceInfo> physical_device_info(VkPhysicalDevice physical_device);

// The device half's entry points.
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical_device, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);
// The layer's own function for a device-level name, or null.
PFN_vkVoidFunction device_intercept(std::string_view name);

}  // namespace pelkar_profile_layer
