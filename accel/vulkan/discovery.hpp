// Finding the Vulkan devices of the process's instance. Private to accel/vulkan/.
#pragma once

#include <memory>
#include <vector>

#include "accel/device.hpp"
#include "accel/vulkan/instance.hpp"

namespace pelkar::detail::vulkan {

// Every physical device of `instance` that has a compute queue.
std::vector<std::shared_ptr<Device>> devices_of(const std::shared_ptr<Instance>& instance);

// The back end's accelerators, as the runtime's list asks for them: none
// without a loader, a driver or Vulkan 1.1.
std::vector<std::shared_ptr<Device>> find_devices();

}  // namespace pelkar::detail::vulkan
