#include "accel/device.hpp"

namespace accel::detail {

std::vector<std::shared_ptr<Device>> find_vulkan_devices() { return {}; }

}  // namespace accel::detail
