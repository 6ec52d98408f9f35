#pragma once
// The subgroups a profile reports, as its class of device does, and the
// subgroup capabilities of a shader that it then refuses: so that a kernel's
// fallback for a device without subgroup arithmetic runs over lavapipe, which
// has it.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelkar_profile_layer {

struct SubgroupProfile {
    std::uint32_t size;
    VkShaderStageFlags stages;
    VkSubgroupFeatureFlags operations;
};

// The subgroups of the profile `key` (every profile has them).
const SubgroupProfile& subgroups_of(std::string_view key);

// Patches the subgroup properties in a vkGetPhysicalDeviceProperties2 chain.
void apply_subgroups(const SubgroupProfile& subgroups, void* next);

// The first subgroup capability that a compute shader's SPIR-V declares and
// the profile lacks in compute shaders, as one line; empty when none.
std::string subgroup_breach(std::span<const std::uint32_t> words, const SubgroupProfile& subgroups);

}  // namespace pelkar_profile_layer
