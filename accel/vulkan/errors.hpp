// Vulkan failures as the runtime's one error type. Private to accel/vulkan/.
#pragma once

#include <string>
#include <utility>

#include <pelkar/accel.hpp>
#include "vulkan_api.hpp"

namespace pelkar::detail::vulkan {

// The runtime's result code for a VkResult.
std::uint32_t result_code(vk::Result result);

// Throws the runtime_exception for a failed call of the device at `device`
// (its path): the message names the device, the call and the VkResult.
[[noreturn]] void throw_translated(const std::string& device, const vk::SystemError& error);
[[noreturn]] void throw_failed(const std::string& device, const char* call, vk::Result result);

// How every such message starts, so that a message quoted inside another of
// the same device can leave it out.
std::string device_prefix(const std::string& device);

// Runs `body`, turning every Vulkan failure inside it into a runtime_exception.
template <typename Body>
decltype(auto) translated(const std::string& device, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const vk::SystemError& error) {
        throw_translated(device, error);
    }
}

}  // namespace pelkar::detail::vulkan
