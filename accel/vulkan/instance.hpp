// The process's one Vulkan instance, the loader under it, and the validation
// setting that only tests use. Private to accel/vulkan/.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing.hpp"
#include "vulkan_api.hpp"

namespace pelkar::detail::vulkan {

using pelkar::vulkan::testing::ValidationMode;

// Messages that a callback of the loader or a layer left since the last look.
class MessageLog {
public:
    void record(std::string message);
    std::vector<std::string> take();

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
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

// libvulkan.so.1, opened at run time so that the program starts without it.
class LoaderLibrary {
public:
    LoaderLibrary() = default;
    explicit LoaderLibrary(void* handle) : handle_(handle) {}
    LoaderLibrary(LoaderLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    LoaderLibrary& operator=(LoaderLibrary&&) = delete;
    ~LoaderLibrary();

    void* handle() const { return handle_; }

private:
    void* handle_ = nullptr;
};

class Instance {
public:
    // The instance, or null when there is none: no loader, no driver, no
    // Vulkan 1.1, or a failure. A failure, and a driver that the loader could
    // not load, add one line to `problems`. Never throws a Vulkan error.
    static std::shared_ptr<Instance> open(std::vector<std::string>& problems);

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();

    const vk::raii::Instance& handle() const { return instance_; }
    std::uint32_t api_version() const { return api_version_; }
    ValidationMode validation() const { return validation_; }

private:
    Instance(LoaderLibrary library, PFN_vkGetInstanceProcAddr get_instance_proc_addr,
             std::uint32_t api_version, ValidationMode validation, bool loader_messages);

    // Destroyed in reverse: the messenger, then the instance, then the
    // function tables, and the loader library last of all.
    LoaderLibrary library_;
    vk::raii::Context context_;
    std::uint32_t api_version_;
    ValidationMode validation_;
    vk::raii::Instance instance_;
    vk::raii::DebugUtilsMessengerEXT messenger_;
};

}  // namespace pelkar::detail::vulkan
