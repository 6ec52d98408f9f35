#pragma once
// How a profile shows one real physical device: the limits and memory it
// reports, and which real memory type stands behind each reported one.

#include "config.hpp"

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>

namespace pelkar_profile_layer {

struct ProfileView {
    const Profile* profile;
    VkPhysicalDeviceLimits real_limits;
    VkPhysicalDeviceLimits limits;            // as reported
    VkPhysicalDeviceMemoryProperties memory;  // as reported
    VkDeviceSize max_allocation;              // as reported
    std::array<std::uint32_t, VK_MAX_MEMORY_TYPES> real_type;

    bool has_flags(std::uint32_t type, VkMemoryPropertyFlags flags) const {
        return type < memory.memoryTypeCount && (memory.memoryTypes[type].propertyFlags & flags) == flags;
    }
    // The reported types that may hold a resource the real device allows in
    // the real types of `real_bits`.
    std::uint32_t reported_type_bits(std::uint32_t real_bits) const;
};

// Nullopt when the real device has no host-visible coherent memory type,
// which every reported host-visible type needs behind it. `real_max_allocation`
// is unknown on a Vulkan 1.0 instance.
std::optional<ProfileView> make_view(const Profile& profile, const VkPhysicalDeviceProperties& real,
                                     const VkPhysicalDeviceMemoryProperties& real_memory,
                                     std::optional<VkDeviceSize> real_max_allocation);

void apply(const ProfileView& view, VkPhysicalDeviceProperties& properties);
// Patches the structures of a vkGetPhysicalDeviceProperties2 chain that carry
// a profile's values: the device UUID and the largest allocation.
void apply_to_chain(const ProfileView& view, void* next);

}  // namespace pelkar_profile_layer
