// What the Vulkan back end chose on a device, for tests. No Vulkan type here.
#pragma once

#include <pelkar/accel.hpp>

namespace pelkar::vulkan {

// The property flags of one memory type.
struct MemoryTraits {
    bool device_local;
    bool host_visible;
    bool host_coherent;
    bool host_cached;
    friend bool operator==(const MemoryTraits&, const MemoryTraits&) = default;
};

// The memory types that device arrays, upload staging and read-back staging
// live in on `vulkan_device` (which this makes ready, if it was not).
struct ChosenMemory {
    MemoryTraits arrays;
    MemoryTraits uploads;
    MemoryTraits read_back;
};

ChosenMemory chosen_memory(const accelerator& vulkan_device);

// The memory type that the first piece of a Vulkan device array has.
MemoryTraits memory_of(const array_view<std::uint32_t>& device_array);

}  // namespace pelkar::vulkan
