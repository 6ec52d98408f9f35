/*
 * Answers tests' questions about the validation layer by finding the Vulkan device behind an
 * accelerator and passing the call on.
 */
#include "testing.hpp"

#include <pelkar/back_end/internals.hpp>
#include "instance.hpp"
#include "vulkan_device.hpp"

namespace pelkar::vulkan::testing {

ValidationMode active_validation() {
    for (const auto& found : accelerator::get_all()) {
        auto* device =
            dynamic_cast<detail::vulkan::VulkanDevice*>(detail::Internals::device(found.get_default_view()).get());
        // The first Vulkan device found speaks for the process; with none, the answer is off.
        if (device) return device->validation();
    }
    return ValidationMode::off;
}

void provoke_validation_error(const accelerator& vulkan_device) {
    detail::vulkan::vulkan_device_of(vulkan_device).provoke_validation_error();
}

}  // namespace pelkar::vulkan::testing
