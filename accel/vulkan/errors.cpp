/*
 * Turns Vulkan failures into the runtime's runtime_exception. Both throwers build their message
 * from device_prefix, the failed call and the numeric VkResult, and take the exception's code from
 * result_code, so a result maps to the same code whether it came as a vk::SystemError or as a
 * plain return value.
 */
#include "errors.hpp"

#include <string>

namespace pelkar::detail::vulkan {

// Host, device and descriptor-pool exhaustion share one code; a result without a case of its own,
// success included, becomes kUnspecifiedFailure.
std::uint32_t result_code(vk::Result result) {
    switch (result) {
    case vk::Result::eErrorOutOfDeviceMemory:
    case vk::Result::eErrorOutOfHostMemory:
    case vk::Result::eErrorOutOfPoolMemory: return kOutOfDeviceMemory;
    case vk::Result::eErrorDeviceLost: return kDeviceLost;
    default: return kUnspecifiedFailure;
    }
}

std::string device_prefix(const std::string& device) { return "Vulkan device \"" + device + "\": "; }

void throw_translated(const std::string& device, const vk::SystemError& error) {
    // what() is "<call>: <result>", e.g. "vk::raii::Device::createBuffer: ErrorOutOfDeviceMemory".
    const auto result = static_cast<vk::Result>(error.code().value());
    throw runtime_exception(device_prefix(device) + "call failed: " + error.what() + " (VkResult " +
                                std::to_string(error.code().value()) + ")",
                            result_code(result));
}

void throw_failed(const std::string& device, const char* call, vk::Result result) {
    throw runtime_exception(device_prefix(device) + "call failed: " + call + ": " + vk::to_string(result) +
                                " (VkResult " + std::to_string(static_cast<int>(result)) + ")",
                            result_code(result));
}

}  // namespace pelkar::detail::vulkan
