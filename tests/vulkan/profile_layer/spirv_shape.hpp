#pragma once
// What a compute shader asks of the device, read from its SPIR-V words: the
// workgroup size and the bytes of its workgroup-shared variables.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pelkar_profile_layer {

struct ComputeShape {
    std::array<std::uint64_t, 3> size;
    // Packed tightly, each member at its natural alignment: less than or as
    // much as any driver needs. Unknown when an array length is computed by
    // the shader's own constant expressions.
    std::optional<std::uint64_t> shared_bytes;
};

// Nullopt when the words are no SPIR-V module this reader understands or have
// no GLCompute entry point called `entry` with a workgroup size: the driver
// then judges the module itself.
std::optional<ComputeShape> compute_shape(std::span<const std::uint32_t> words, std::string_view entry,
                                          const VkSpecializationInfo* specialization);

}  // namespace pelkar_profile_layer
