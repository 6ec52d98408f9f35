// Test hooks of the Vulkan back end: its validation setting and what it chose
// on a device. No Vulkan type here.
//
// PELKAR_VULKAN_VALIDATION, read once when the Vulkan devices are found, turns
// on the Khronos validation layer (VK_LAYER_KHRONOS_validation) where it is
// installed:
//   unset, empty or 0   off
//   gpu-assisted        the layer with GPU-assisted validation, which sees a
//                       shader's out-of-bounds buffer accesses (lavapipe
//                       returns 0 for those reads, so sums would stay right)
//   anything else       the layer with synchronisation validation
// With the layer on, every validation or performance message it reports fails
// the next call into the back end with a runtime_exception that carries it,
// and messages that no call is left to report (such as objects leaked at exit)
// are written to stderr and abort the process. Only tests set the variable,
// through CTest's ENVIRONMENT property.
//
// PELKAR_VULKAN_MAX_BINDING, read there too and set by tests alone, makes
// every device's bindings span at most that many bytes (its
// maxStorageBufferRange made smaller), so that arrays and views of host
// memory of a few KiB need several bindings.
#pragma once

#include <pelkar/accel.hpp>

namespace pelkar::vulkan::testing {

enum class ValidationMode { off, synchronization, gpu_assisted };

// What this process runs under: off also when the variable asks for the layer
// but the layer or the loader is missing.
ValidationMode active_validation();

// Makes one Vulkan call on `vulkan_device` that the layer must reject (a
// buffer without usage flags) and reports what the layer says the way every
// call does, by a runtime_exception; returns normally if the layer said
// nothing. Shows that a silent layer cannot pass unnoticed.
void provoke_validation_error(const accelerator& vulkan_device);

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

// The bytes of memory that the staging pool of `vulkan_device` holds: the
// host-visible buffers that launches bind for host memory and that copies
// go through.
std::uint64_t staging_bytes(const accelerator& vulkan_device);

}  // namespace pelkar::vulkan::testing
