// What every entry point of VulkanDevice does first and last. Private to
// accel/vulkan/; included by the files that hold entry points.
#pragma once

#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "vulkan_device.hpp"

namespace pelkar::detail::vulkan {

template <typename Body, typename Undo>
decltype(auto) VulkanDevice::entry(FaultReport faults, Body&& body, Undo&& undo) {
    const std::lock_guard lock(mutex_);
    const auto run = [&]() -> decltype(auto) {
        // A lost device stays lost: nothing it was given will complete, so
        // every call fails at once rather than wait for it.
        throw_if_lost();
        free_retired(false);
        // What earlier calls left (a validation message, a cut-short launch
        // that wrote device memory) fails this call before it does anything.
        report_validation_messages();
        if (faults != FaultReport::none) report_faults_without_output();
        const auto leave = [&] {
            report_validation_messages();
            if (faults == FaultReport::before_and_after) report_faults_without_output();
        };
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            translated(body);
            try {
                leave();
            } catch (...) {
                undo();
                throw;
            }
        } else {
            auto result = translated(body);
            try {
                leave();
            } catch (...) {
                undo(result);
                throw;
            }
            return result;
        }
    };
    try {
        return run();
    } catch (const runtime_exception& error) {
        if (error.get_error_code() == kDeviceLost) note_lost(error.what());
        throw;
    }
}

}  // namespace pelkar::detail::vulkan
