#pragma once
// What the layer is told to pretend and to break: the device profiles and the
// fault plan, from PELKAR_DEVICE_PROFILE and PELKAR_DEVICE_PROFILE_FAULTS.

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar_profile_layer {

struct HeapLayout {
    VkDeviceSize nominal_size;  // what the real part has; cut down to fit the real heap
    VkMemoryHeapFlags flags;
};

struct MemoryTypeLayout {
    VkMemoryPropertyFlags flags;
    std::uint32_t heap;
};

struct Profile {
    std::string_view key;
    VkPhysicalDeviceType type;
    const char* name;
    std::uint32_t max_invocations;
    std::array<std::uint32_t, 3> max_size;
    std::uint32_t max_shared_bytes;
    std::uint32_t max_storage_range;
    VkDeviceSize storage_alignment;
    VkDeviceSize atom_size;
    VkDeviceSize max_allocation;
    std::uint32_t heap_count;
    std::array<HeapLayout, 2> heaps;
    std::uint32_t type_count;
    std::array<MemoryTypeLayout, 3> types;
};

// Null for a key that names no profile.
const Profile* find_profile(std::string_view key);
// "minimum, raspberry_pi, discrete, mali, non_coherent", for messages.
std::string profile_keys();

// The calls a fault can hit, in the order of the keys' table.
enum class Call : std::size_t { instance, enumerate, device, allocate, submit, wait, pipeline };
inline constexpr std::size_t kCallCount = 7;

std::string_view fault_key(Call call);      // "submit"
std::string_view function_name(Call call);  // "vkQueueSubmit"
VkResult fault_result(Call call);           // what the call returns when hit

struct FaultPlan {
    // Per call: the call numbers (from 1) that fail; 0 stands for every call.
    std::array<std::vector<std::uint64_t>, kCallCount> at;

    bool fires(Call call, std::uint64_t number) const;
};

// Items "key" (every call fails) or "key:k" (the k-th call fails), separated
// by commas; an empty text is an empty plan. On a bad item, nullopt and
// `error` says what is wrong.
std::optional<FaultPlan> parse_faults(std::string_view text, std::string& error);

}  // namespace pelkar_profile_layer
