/*
 * Goes from an accelerator through its default view to the device behind it, and reads the staging
 * pool's size there.
 */
#include "testing.hpp"

#include <string>

#include <pelkar/back_end/internals.hpp>
#include "opencl_device.hpp"

namespace pelkar::opencl::testing {

std::uint64_t staging_bytes(const accelerator& opencl_device) {
    auto* device =
        dynamic_cast<detail::opencl::OpenClDevice*>(detail::Internals::device(opencl_device.get_default_view()).get());
    // The pointer cast yields null, rather than throwing, for a device of another class.
    if (!device)
        throw runtime_exception("Invalid - \"" + std::string(opencl_device.get_device_path()) +
                                    "\" is not an OpenCL accelerator.",
                                kInvalidArgument);
    return device->staging_bytes();
}

}  // namespace pelkar::opencl::testing
