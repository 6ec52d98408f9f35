// What the ICD loader would not say: which vendor files name a library that
// is missing or is no OpenCL driver. Private to accel/opencl/.
#pragma once

#include <string>
#include <vector>

namespace pelkar::detail::opencl {

struct DriverCheck {
    // One line per driver library that ocl-icd's vendor files
    // (OCL_ICD_VENDORS, else OPENCL_VENDOR_PATH, else /etc/OpenCL/vendors) or
    // OCL_ICD_FILENAMES name and that cannot be loaded or has no
    // clIcdGetPlatformIDsKHR, and one for an OCL_ICD_VENDORS that names
    // nothing the loader can read. A library of another architecture (the
    // 64-bit PoCL seen by a 32-bit program, by path or in another multiarch
    // folder) is not a problem.
    std::vector<std::string> problems;
    // The libraries that load and are drivers, as named.
    std::vector<std::string> drivers;
};

DriverCheck check_drivers();

}  // namespace pelkar::detail::opencl
