// What the ICD loader would not say: which vendor files name a library that
// is missing or is no OpenCL driver. Private to accel/opencl/.
#pragma once

#include <string>
#include <vector>

namespace pelkar::detail::opencl {

// One line per driver library that ocl-icd's vendor files (OCL_ICD_VENDORS,
// else /etc/OpenCL/vendors) or OCL_ICD_FILENAMES name and that cannot be
// loaded or has no clIcdGetPlatformIDsKHR. A library built for another
// architecture (the 64-bit PoCL seen by a 32-bit program, by path or in
// another multiarch folder) is not a problem.
std::vector<std::string> broken_drivers();

}  // namespace pelkar::detail::opencl
