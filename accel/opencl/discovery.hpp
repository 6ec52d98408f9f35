// Finding an OpenCL device again at its first use. Private to accel/opencl/.
#pragma once

#include <memory>

#include "opencl_api.hpp"

namespace pelkar::detail::opencl {

class OpenClDevice;
struct DeviceInfo;

// The devices are listed in a child process (discovery.cpp), so that a
// program that uses none of them never starts a driver: PoCL maps some 1.2 GB
// as it starts (a thread per processor) and aborts where it cannot. The first
// use of any device opens the loader in this process and lists again.
struct FoundAgain {
    std::shared_ptr<const Loader> loader;
    cl_device_id id;
};

// The device listed as `info` (its path, and the same description), for
// `user`, whose context is released at exit before the drivers' statics go;
// a runtime_exception that names the device when it is gone or another one.
FoundAgain find_again(OpenClDevice& user, const DeviceInfo& info);

// Set at exit once the devices in use have let go of their contexts: OpenCL
// objects that go after that are left to the process's end.
bool released_at_exit() noexcept;

}  // namespace pelkar::detail::opencl
