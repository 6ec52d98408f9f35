// Finding the Vulkan devices of the process's instance. Private to accel/vulkan/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include "instance.hpp"

namespace pelkar::detail::vulkan {

// Every physical device of `instance` that has a compute queue. A failed
// enumeration, or a device whose queries fail, adds a line to `problems` and
// costs only what failed.
std::vector<std::shared_ptr<Device>> devices_of(const std::shared_ptr<Instance>& instance,
                                                std::vector<std::string>& problems);

// The back end's accelerators, as the runtime's list asks for them: none
// without a loader, a driver or Vulkan 1.1. Never throws a Vulkan error;
// what failed is in `problems`, one line each.
std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems);

}  // namespace pelkar::detail::vulkan
