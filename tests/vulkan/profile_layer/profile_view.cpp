#include "profile_view.hpp"
#include "timestamps.hpp"

#include <algorithm>
#include <cstring>

namespace pelkar_profile_layer {
namespace {

constexpr VkMemoryPropertyFlags kHostFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkDeviceSize kMiB = VkDeviceSize{1} << 20;

// The reported UUID depends on the profile and on the real UUID, so that each
// profile gives the device a path of its own and two real devices stay apart.
void profile_uuid(const ProfileView& view, std::uint8_t (&uuid)[VK_UUID_SIZE]) {
    std::uint64_t halves[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};  // FNV-1a, two seeds
    for (std::uint64_t& hash : halves) {
        for (const char c : view.profile->key) hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
        for (const std::uint8_t byte : uuid) hash = (hash ^ byte) * 0x100000001b3ull;
    }
    std::memcpy(uuid, halves, sizeof halves);
}

}  // namespace

std::uint32_t ProfileView::reported_type_bits(std::uint32_t real_bits) const {
    std::uint32_t bits = 0;
    for (std::uint32_t type = 0; type < memory.memoryTypeCount; ++type)
        if (real_bits & (1u << real_type[type])) bits |= 1u << type;
    return bits;
}

std::optional<ProfileView> make_view(const Profile& profile, const VkPhysicalDeviceProperties& real,
                                     const VkPhysicalDeviceMemoryProperties& real_memory,
                                     std::optional<VkDeviceSize> real_max_allocation) {
    // The layer gives a non-coherent reported type its non-coherence itself,
    // over real memory that is coherent.
    std::optional<std::uint32_t> host_type;
    for (std::uint32_t type = 0; type < real_memory.memoryTypeCount && !host_type; ++type)
        if ((real_memory.memoryTypes[type].propertyFlags & kHostFlags) == kHostFlags) host_type = type;
    if (!host_type) return std::nullopt;

    ProfileView view{};
    view.profile = &profile;
    view.real_limits = real.limits;

    VkPhysicalDeviceLimits& limits = view.limits;
    limits = real.limits;
    limits.timestampPeriod = reported_period(timestamp_clock(profile));
    // The device cannot do more than the real one: the smaller limit wins, the
    // coarser alignment wins.
    limits.maxComputeWorkGroupInvocations =
        std::min(real.limits.maxComputeWorkGroupInvocations, profile.max_invocations);
    for (int i = 0; i < 3; ++i)
        limits.maxComputeWorkGroupSize[i] = std::min(real.limits.maxComputeWorkGroupSize[i], profile.max_size[i]);
    limits.maxComputeSharedMemorySize = std::min(real.limits.maxComputeSharedMemorySize, profile.max_shared_bytes);
    limits.minStorageBufferOffsetAlignment =
        std::max(real.limits.minStorageBufferOffsetAlignment, profile.storage_alignment);
    limits.nonCoherentAtomSize = std::max(real.limits.nonCoherentAtomSize, profile.atom_size);
    // Reported as the profile has it, even above the real limit: the layer
    // refuses, at submission, a descriptor that the real device cannot serve.
    limits.maxStorageBufferRange = profile.max_storage_range;
    view.max_allocation = std::min(real_max_allocation.value_or(profile.max_allocation), profile.max_allocation);

    // The profile's heaps share the real heap: each gets at most its share.
    const VkDeviceSize real_heap = real_memory.memoryHeaps[real_memory.memoryTypes[*host_type].heapIndex].size;
    VkPhysicalDeviceMemoryProperties& memory = view.memory;
    memory.memoryHeapCount = profile.heap_count;
    for (std::uint32_t heap = 0; heap < profile.heap_count; ++heap) {
        const VkDeviceSize share = real_heap / profile.heap_count / kMiB * kMiB;
        memory.memoryHeaps[heap] = {std::min(profile.heaps[heap].nominal_size, share), profile.heaps[heap].flags};
    }
    memory.memoryTypeCount = profile.type_count;
    for (std::uint32_t type = 0; type < profile.type_count; ++type) {
        memory.memoryTypes[type] = {profile.types[type].flags, profile.types[type].heap};
        view.real_type[type] = *host_type;
    }
    return view;
}

void apply(const ProfileView& view, VkPhysicalDeviceProperties& properties) {
    properties.deviceType = view.profile->type;
    std::memset(properties.deviceName, 0, sizeof properties.deviceName);
    std::strncpy(properties.deviceName, view.profile->name, sizeof properties.deviceName - 1);
    properties.limits = view.limits;
}

void apply_to_chain(const ProfileView& view, void* next) {
    for (auto* item = static_cast<VkBaseOutStructure*>(next); item; item = item->pNext) {
        switch (item->sType) {
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES:
            profile_uuid(view, reinterpret_cast<VkPhysicalDeviceIDProperties*>(item)->deviceUUID);
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES: {
            auto* vulkan11 = reinterpret_cast<VkPhysicalDeviceVulkan11Properties*>(item);
            profile_uuid(view, vulkan11->deviceUUID);
            vulkan11->maxMemoryAllocationSize = std::min(vulkan11->maxMemoryAllocationSize, view.max_allocation);
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES: {
            auto* maintenance3 = reinterpret_cast<VkPhysicalDeviceMaintenance3Properties*>(item);
            maintenance3->maxMemoryAllocationSize =
                std::min(maintenance3->maxMemoryAllocationSize, view.max_allocation);
            break;
        }
        default: break;
        }
    }
}

}  // namespace pelkar_profile_layer
