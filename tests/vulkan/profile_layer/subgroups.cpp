/*
 * Holds the subgroup size, stages and operations of each known profile, writes them into a
 * property chain, and tests a shader's declared capabilities against them. subgroups_of picks a
 * row by key; apply_subgroups and subgroup_breach both take such a row, so passing the same one to
 * both keeps what is reported and what is refused in step. The tables are constant and no state is
 * kept between calls.
 */
#include "subgroups.hpp"

#include <algorithm>
#include <array>

namespace pelkar_profile_layer {
namespace {

constexpr VkSubgroupFeatureFlags kBasic = VK_SUBGROUP_FEATURE_BASIC_BIT;
// The eight operations of core Vulkan 1.1; those that extensions add are not included.
constexpr VkSubgroupFeatureFlags kEveryOperation =
    VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
    VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_RELATIVE_BIT |
    VK_SUBGROUP_FEATURE_CLUSTERED_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
constexpr VkShaderStageFlags kComputeAndFragment = VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

struct Entry {
    std::string_view key;
    SubgroupProfile subgroups;
};

// As such parts' drivers report them: Vulkan's minimum is one invocation with
// basic operations in compute only; Mesa's v3dv (Raspberry Pi 4/5) 16 lanes
// with vote, ballot, shuffle and quad but no arithmetic; Mali 16 and desktop
// parts 32 with every operation.
constexpr std::array<Entry, 4> kSubgroups{{
    {"minimum", {1, VK_SHADER_STAGE_COMPUTE_BIT, kBasic}},
    {"raspberry_pi",
     {16, kComputeAndFragment,
      kBasic | VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT |
          VK_SUBGROUP_FEATURE_SHUFFLE_RELATIVE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT}},
    {"discrete", {32, VK_SHADER_STAGE_ALL, kEveryOperation}},
    {"mali",
     {16, VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_VERTEX_BIT, kEveryOperation}},
}};

// SPIR-V's OpCapability and the group capabilities, each with the operations
// that it needs.
constexpr std::uint32_t kOpCapability = 17;
// name serves only the messages; the match is by id.
struct Capability {
    std::uint32_t id;
    const char* name;
    VkSubgroupFeatureFlags needs;
};
// Each row asks for its own operation bit alone. A capability that is not listed here passes
// unchecked.
constexpr std::array<Capability, 8> kCapabilities{{
    {61, "GroupNonUniform", VK_SUBGROUP_FEATURE_BASIC_BIT},
    {62, "GroupNonUniformVote", VK_SUBGROUP_FEATURE_VOTE_BIT},
    {63, "GroupNonUniformArithmetic", VK_SUBGROUP_FEATURE_ARITHMETIC_BIT},
    {64, "GroupNonUniformBallot", VK_SUBGROUP_FEATURE_BALLOT_BIT},
    {65, "GroupNonUniformShuffle", VK_SUBGROUP_FEATURE_SHUFFLE_BIT},
    {66, "GroupNonUniformShuffleRelative", VK_SUBGROUP_FEATURE_SHUFFLE_RELATIVE_BIT},
    {67, "GroupNonUniformClustered", VK_SUBGROUP_FEATURE_CLUSTERED_BIT},
    {68, "GroupNonUniformQuad", VK_SUBGROUP_FEATURE_QUAD_BIT},
}};

}  // namespace

// The reference points into the constant table and stays valid for the whole run.
const SubgroupProfile& subgroups_of(std::string_view key) {
    const auto found =
        std::find_if(kSubgroups.begin(), kSubgroups.end(), [&](const Entry& entry) { return entry.key == key; });
    // An unknown key gets the first row, so "minimum" has to stay first in the table.
    return found == kSubgroups.end() ? kSubgroups[0].subgroups : found->subgroups;
}

// Overwrites the values in place and leaves the links alone; a null chain is left as it is.
void apply_subgroups(const SubgroupProfile& subgroups, void* next) {
    for (auto* item = static_cast<VkBaseOutStructure*>(next); item; item = item->pNext) {
        if (item->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES) {
            auto* properties = reinterpret_cast<VkPhysicalDeviceSubgroupProperties*>(item);
            properties->subgroupSize = subgroups.size;
            properties->supportedStages = subgroups.stages;
            properties->supportedOperations = subgroups.operations;
            // Quad operations, where the profile has them, are thus promised in fragment and
            // compute shaders only.
            properties->quadOperationsInAllStages = VK_FALSE;
        } else if (item->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES) {
            // The same four values under other names: a caller may chain either structure, and
            // both must agree.
            auto* vulkan11 = reinterpret_cast<VkPhysicalDeviceVulkan11Properties*>(item);
            vulkan11->subgroupSize = subgroups.size;
            vulkan11->subgroupSupportedStages = subgroups.stages;
            vulkan11->subgroupSupportedOperations = subgroups.operations;
            vulkan11->subgroupQuadOperationsInAllStages = VK_FALSE;
        }
    }
}

// Returns the first breach in module order, or an empty string when there is none, also for words
// too short to hold an instruction.
std::string subgroup_breach(std::span<const std::uint32_t> words, const SubgroupProfile& subgroups) {
    // Past the five-word header, a module opens with its capabilities.
    for (std::size_t at = 5; at < words.size();) {
        const std::uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFF;
        // The first other instruction ends the capabilities, so the rest need not be scanned. The
        // count checks keep words[at + 1] in range and make sure that the loop advances.
        if (opcode != kOpCapability || count < 2 || at + count > words.size()) break;
        for (const Capability& capability : kCapabilities)
            if (capability.id == words[at + 1]) {
                // Tested first: without compute among the stages even the basic capability is
                // refused, whatever the operations are.
                if (!(subgroups.stages & VK_SHADER_STAGE_COMPUTE_BIT))
                    return std::string("capability ") + capability.name +
                           " needs subgroup operations in compute shaders, which the profile lacks";
                // Example: "raspberry_pi" has no arithmetic bit, so capability 63 is refused,
                // while 62 passes because the vote bit is set.
                if ((subgroups.operations & capability.needs) != capability.needs)
                    return std::string("capability ") + capability.name +
                           " needs subgroup operations that the profile's supportedOperations lack";
            }
        at += count;
    }
    return {};
}

}  // namespace pelkar_profile_layer
