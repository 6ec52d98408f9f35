// The list of accelerators and the choice of the default one.
#include <algorithm>
#include <string>

#include "accel/device.hpp"
#include "accel/internals.hpp"

// Each back end compiled into the engine, in the order CMake lists them
// (pelkar_back_end() in the top-level CMakeLists.txt): the host emulation first.
#define PELKAR_BACK_END(name) \
    namespace pelkar::detail::name { std::vector<std::shared_ptr<Device>> find_devices(); }
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END

namespace pelkar {
namespace {

// Found once per process; devices stay until exit.
const std::vector<std::shared_ptr<detail::Device>>& all_devices() {
    static const std::vector<std::shared_ptr<detail::Device>> devices = [] {
        std::vector<std::shared_ptr<detail::Device>> found;
#define PELKAR_BACK_END(name) \
    for (auto& device : detail::name::find_devices()) found.push_back(std::move(device));
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
        return found;
    }();
    return devices;
}

}  // namespace

// Lower is preferred. CPU-type Vulkan devices never become the default: on the
// same processor the host emulation is several times faster.
int detail::default_rank(device_kind kind) {
    switch (kind) {
        case device_kind::discrete_gpu: return 0;
        case device_kind::integrated_gpu: return 1;
        case device_kind::virtual_gpu: return 2;
        case device_kind::host_emulation: return 3;
        case device_kind::cpu:
        case device_kind::other: break;
    }
    return 4;
}

namespace {

std::shared_ptr<detail::Device> default_device() {
    const auto& devices = all_devices();
    return *std::min_element(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
        return detail::default_rank(a->kind()) < detail::default_rank(b->kind());
    });
}

std::shared_ptr<detail::Device> device_at(std::string_view path) {
    if (path == accelerator::default_accelerator) return default_device();
    for (const auto& device : all_devices())
        if (device->path() == path) return device;
    throw runtime_exception("Invalid - no accelerator has the device path \"" + std::string(path) + "\".",
                            kInvalidArgument);
}

}  // namespace

accelerator::accelerator() : device_(default_device()) {}
accelerator::accelerator(std::string_view device_path) : device_(device_at(device_path)) {}
accelerator::accelerator(std::shared_ptr<detail::Device> device) : device_(std::move(device)) {}

std::vector<accelerator> accelerator::get_all() {
    std::vector<accelerator> list;
    for (const auto& device : all_devices()) list.push_back(accelerator(device));
    return list;
}

std::string_view accelerator::get_device_path() const { return device_->path(); }
std::string_view accelerator::get_description() const { return device_->description(); }
device_kind accelerator::get_kind() const { return device_->kind(); }
const accelerator_limits& accelerator::get_limits() const { return device_->limits(); }
accelerator_view accelerator::get_default_view() const { return accelerator_view(device_); }

accelerator_view::accelerator_view(std::shared_ptr<detail::Device> device) : device_(std::move(device)) {}
accelerator accelerator_view::get_accelerator() const { return accelerator(device_); }

}  // namespace pelkar
