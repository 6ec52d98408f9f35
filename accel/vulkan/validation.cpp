#include "accel/vulkan/validation.hpp"

#include "accel/internals.hpp"
#include "accel/vulkan/instance.hpp"
#include "accel/vulkan/vulkan_device.hpp"

namespace pelkar::vulkan {

ValidationMode active_validation() {
    for (const auto& found : accelerator::get_all()) {
        auto* device = dynamic_cast<detail::vulkan::VulkanDevice*>(
            detail::Internals::device(found.get_default_view()).get());
        if (device) return device->validation();
    }
    return ValidationMode::off;
}

void provoke_validation_error(const accelerator& vulkan_device) {
    auto* device =
        dynamic_cast<detail::vulkan::VulkanDevice*>(detail::Internals::device(vulkan_device.get_default_view()).get());
    if (!device)
        throw runtime_exception("Invalid - \"" + std::string(vulkan_device.get_device_path()) +
                                    "\" is not a Vulkan accelerator.",
                                kInvalidArgument);
    device->provoke_validation_error();
}

}  // namespace pelkar::vulkan
