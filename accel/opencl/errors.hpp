// OpenCL failures as the runtime's one error type. Private to accel/opencl/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <pelkar/accel.hpp>
#include "opencl_api.hpp"

namespace pelkar::detail::opencl {

// "CL_OUT_OF_RESOURCES"; an error OpenCL 1.2 does not name as its number.
std::string error_name(cl_int error);

// The runtime's result code for an OpenCL error.
std::uint32_t result_code(cl_int error);

// "clEnqueueNDRangeKernel: CL_OUT_OF_RESOURCES (-5)".
std::string failure_text(std::string_view call, cl_int error);

// Throws the runtime_exception for a failed call on the device at `path`.
[[noreturn]] void throw_failed(const std::string& path, std::string_view call, cl_int error);

// Throws unless `error` is CL_SUCCESS.
inline void check(const std::string& path, std::string_view call, cl_int error) {
    if (error != CL_SUCCESS) throw_failed(path, call, error);
}

}  // namespace pelkar::detail::opencl
