// Test hooks of the OpenCL back end. No OpenCL type here.
//
// PELKAR_OPENCL_MAX_ALLOCATION, read when the OpenCL devices are found, makes
// a device allow allocations (and so bindings) of at most that many bytes,
// so that arrays of a few MiB lie in several pieces, as they do beyond
// CL_DEVICE_MAX_MEM_ALLOC_SIZE. Only tests set it.
#pragma once

#include <cstdint>

#include <pelkar/accel.hpp>

namespace pelkar::opencl::testing {

// The bytes of device memory that the staging pool of `opencl_device` holds:
// the buffers that launches bind for host memory. Refuses any other
// accelerator with kInvalidArgument.
std::uint64_t staging_bytes(const accelerator& opencl_device);

}  // namespace pelkar::opencl::testing
