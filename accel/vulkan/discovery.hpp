// Finding the Vulkan devices, and finding one again at its first use.
// Private to accel/vulkan/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include "instance.hpp"

namespace pelkar::detail::vulkan {

// The back end's accelerators, as the runtime's list asks for them: none
// without a loader, a driver or Vulkan 1.1. Never throws, whatever a driver
// throws; what failed is in `problems`, one line each. The devices are listed
// in a child process, so that a program that uses none of them never loads a
// driver: Mesa's drivers keep LLVM mapped (it is never unloaded), some 180 MB
// of address space, and the driver that crashes there costs only its devices.
std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems);

class VulkanDevice;

// The listed device at `path` in this process's instance, which the first
// call opens, for `user`, which is closed at exit; a runtime_exception that
// names the device when it cannot be reached.
struct FoundAgain {
    std::shared_ptr<Instance> instance;
    vk::raii::PhysicalDevice physical;
};
FoundAgain find_again(VulkanDevice& user, const std::string& path);

}  // namespace pelkar::detail::vulkan
