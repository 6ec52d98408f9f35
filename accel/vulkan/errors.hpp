// Vulkan failures as the runtime's one error type. Private to accel/vulkan/.
#pragma once

#include <utility>

#include <pelkar/accel.hpp>
#include "vulkan_api.hpp"

namespace pelkar::detail::vulkan {

// The runtime's result code for a VkResult.
std::uint32_t result_code(vk::Result result);

// Throws the runtime_exception for a failed call: its message names the call
// and the VkResult.
[[noreturn]] void throw_translated(const vk::SystemError& error);
[[noreturn]] void throw_failed(const char* call, vk::Result result);

// Runs `body`, turning every Vulkan failure inside it into a runtime_exception.
template <typename Body>
decltype(auto) translated(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const vk::SystemError& error) {
        throw_translated(error);
    }
}

}  // namespace pelkar::detail::vulkan
