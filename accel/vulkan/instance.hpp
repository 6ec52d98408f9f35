// The process's one Vulkan instance, the loader under it, and the validation
// setting that only tests use. Private to accel/vulkan/.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing.hpp"
#include "vulkan_api.hpp"

namespace pelkar::detail::vulkan {

using pelkar::vulkan::testing::ValidationMode;

// Messages that a callback of the loader or a layer left since the last look.
class MessageLog {
public:
    // Called from inside the loader's C frames, so it never throws: a message
    // that finds no memory is counted and told of by take().
    void record(const char* message) noexcept;
    std::vector<std::string> take();

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::size_t lost_ = 0;
};

// What the Khronos validation layer reported; emptied by
// report_validation_messages().
MessageLog& validation_log();

// The loader's errors, and the drivers it skipped, while the instance is
// made: the only place where it says which driver it could not load, and why.
MessageLog& loader_log();

// Throws a runtime_exception carrying every message the layer reported since
// the last call, if any: a validation or performance message fails the
// operation that reports it.
void report_validation_messages();

// PELKAR_VULKAN_VALIDATION, read once.
ValidationMode requested_validation();

// How a problem line that gives the loader's own words starts.
inline constexpr std::string_view kLoaderSaid = "Vulkan loader: ";

// What a failure that is not a VkResult (std::bad_alloc, say) says, for a
// problem line; called inside a catch block.
std::string failure_thrown();

class Instance {
public:
    // The instance, or null when there is none: no loader, no driver, no
    // Vulkan 1.1, or a failure. A failure, and a driver that the loader could
    // not load, add one line to `problems`. Never throws.
    static std::shared_ptr<Instance> open(std::vector<std::string>& problems);

    // After a driver threw through the loader, which may then hold its lock:
    // the instance is never destroyed, since vkDestroyInstance would wait on
    // that lock for ever.
    void abandon() noexcept { abandoned_ = true; }

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();

    const vk::raii::Instance& handle() const { return instance_; }
    std::uint32_t api_version() const { return api_version_; }
    ValidationMode validation() const { return validation_; }

private:
    Instance(PFN_vkGetInstanceProcAddr get_instance_proc_addr, std::uint32_t api_version, ValidationMode validation,
             bool loader_messages);

    // Destroyed in reverse: the messenger, then the instance, then the
    // function tables. The loader library is never closed (instance.cpp).
    vk::raii::Context context_;
    std::uint32_t api_version_;
    ValidationMode validation_;
    vk::raii::Instance instance_;
    vk::raii::DebugUtilsMessengerEXT messenger_;
    std::atomic<bool> abandoned_ = false;
};

}  // namespace pelkar::detail::vulkan
