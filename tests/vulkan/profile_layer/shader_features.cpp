#include "shader_features.hpp"

#include <algorithm>
#include <array>

namespace pelkar_profile_layer {
namespace {

struct Entry {
    std::string_view key;
    ShaderFeatures features;
};

// As such parts' drivers report them: Vulkan's minimum and Mesa's v3dv
// (Raspberry Pi 4/5) have neither; Arm Mali has 64-bit integers but no
// doubles; desktop parts have both.
constexpr std::array<Entry, 5> kFeatures{{
    {"minimum", {false, false}},
    {"raspberry_pi", {false, false}},
    {"mali", {true, false}},
    {"non_coherent", {true, false}},  // mali's
    {"discrete", {true, true}},
}};
constexpr ShaderFeatures kNone{false, false};

constexpr std::uint32_t kOpCapability = 17;
constexpr std::uint32_t kFloat64 = 10, kInt64 = 11, kInt64Atomics = 12;

}  // namespace

const ShaderFeatures& shader_features_of(std::string_view key) {
    const auto found =
        std::find_if(kFeatures.begin(), kFeatures.end(), [&](const Entry& entry) { return entry.key == key; });
    return found == kFeatures.end() ? kNone : found->features;
}

void apply_shader_features(const ShaderFeatures& shader_features, VkPhysicalDeviceFeatures& features) {
    if (!shader_features.int64) features.shaderInt64 = VK_FALSE;
    if (!shader_features.float64) features.shaderFloat64 = VK_FALSE;
}

std::string shader_feature_breach(std::span<const std::uint32_t> words, const ShaderFeatures& shader_features) {
    // Past the five-word header, a module opens with its capabilities.
    for (std::size_t at = 5; at < words.size();) {
        const std::uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFF;
        if (opcode != kOpCapability || count < 2 || at + count > words.size()) break;
        const std::uint32_t capability = words[at + 1];
        if (capability == kFloat64 && !shader_features.float64)
            return "capability Float64 needs shaderFloat64, which the profile lacks";
        if ((capability == kInt64 || capability == kInt64Atomics) && !shader_features.int64)
            return std::string("capability ") + (capability == kInt64 ? "Int64" : "Int64Atomics") +
                   " needs shaderInt64, which the profile lacks";
        at += count;
    }
    return {};
}

}  // namespace pelkar_profile_layer
