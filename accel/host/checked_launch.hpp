#pragma once

#include <cstdint>

#include <pelkar/host_kernel.hpp>

namespace pelkar::detail {

// Runs a whole launch in the checked mode (accel/host/testing.hpp) and throws
// a runtime_exception naming the first fault that it sees.
void run_checked(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t seed);

}  // namespace pelkar::detail
