/*
 * Answers questions about Vulkan memory by reaching through the public accelerator and array_view
 * to the back end's own objects. An accelerator goes through vulkan_device_of, which throws if it
 * is not a Vulkan one; a view is resolved by casting its first storage piece.
 */
#include "testing.hpp"

#include <pelkar/back_end/internals.hpp>
#include "vulkan_device.hpp"

namespace pelkar::vulkan::testing {

ChosenMemory chosen_memory(const accelerator& vulkan_device) {
    auto& device = detail::vulkan::vulkan_device_of(vulkan_device);
    using detail::vulkan::MemoryUse;
    return {device.memory_traits(MemoryUse::array), device.memory_traits(MemoryUse::upload),
            device.memory_traits(MemoryUse::download)};
}

MemoryTraits memory_of(const array_view<std::uint32_t>& device_array) {
    const auto& storage = detail::Internals::storage(device_array);
    // No storage, no pieces and a piece of another type all end as null, and so in the same
    // exception.
    auto* buffer = storage && !storage->pieces.empty()
                       ? dynamic_cast<const detail::vulkan::VulkanBuffer*>(storage->pieces.front().get())
                       : nullptr;
    if (!buffer) throw runtime_exception("Invalid - the view is not of a Vulkan device array.", kInvalidArgument);
    return buffer->memory_traits();
}

std::uint64_t staging_bytes(const accelerator& vulkan_device) {
    return detail::vulkan::vulkan_device_of(vulkan_device).staging_bytes();
}

}  // namespace pelkar::vulkan::testing
