#pragma once
// The 64-bit shader arithmetic a profile reports, as its class of device
// does, and the SPIR-V capabilities it then refuses: so that a kernel's way
// round a device without shaderInt64 or shaderFloat64 runs over lavapipe,
// which has both.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelkar_profile_layer {

struct ShaderFeatures {
    bool int64;
    bool float64;
};

// The features of the profile `key`; a profile of no device class has neither.
const ShaderFeatures& shader_features_of(std::string_view key);

// Clears in `features` what the profile lacks.
void apply_shader_features(const ShaderFeatures& shader_features, VkPhysicalDeviceFeatures& features);

// The first 64-bit capability that a shader's SPIR-V declares and the profile
// lacks, as one line; empty when none.
std::string shader_feature_breach(std::span<const std::uint32_t> words, const ShaderFeatures& shader_features);

}  // namespace pelkar_profile_layer
