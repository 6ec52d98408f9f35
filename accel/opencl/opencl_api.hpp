// The OpenCL C API as the back end sees it: Khronos' declarations for the
// types, and a table of entry points that the ICD loader (libOpenCL.so.1)
// gives at run time, so that the programs start where it is missing.
// Private to accel/opencl/.
#pragma once

// OpenCL 1.2 is what every platform of note offers (PoCL, NVIDIA, Intel,
// AMD, Mesa's rusticl); nothing later is needed.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <memory>
#include <string>

namespace pelkar::detail::opencl {

// Every call the back end makes, each a pointer of the declared type.
#define PELKAR_OPENCL_CALLS(X)   \
    X(clGetPlatformIDs)          \
    X(clGetPlatformInfo)         \
    X(clGetDeviceIDs)            \
    X(clGetDeviceInfo)           \
    X(clCreateContext)           \
    X(clReleaseContext)          \
    X(clCreateCommandQueue)      \
    X(clReleaseCommandQueue)     \
    X(clCreateBuffer)            \
    X(clReleaseMemObject)        \
    X(clEnqueueReadBuffer)       \
    X(clEnqueueWriteBuffer)      \
    X(clEnqueueCopyBuffer)       \
    X(clCreateProgramWithSource) \
    X(clBuildProgram)            \
    X(clGetProgramBuildInfo)     \
    X(clReleaseProgram)          \
    X(clCreateKernel)            \
    X(clGetKernelWorkGroupInfo)  \
    X(clReleaseKernel)           \
    X(clSetKernelArg)            \
    X(clEnqueueNDRangeKernel)    \
    X(clFlush)                   \
    X(clFinish)

struct Api {
#define PELKAR_OPENCL_POINTER(name) decltype(&::name) name = nullptr;
    PELKAR_OPENCL_CALLS(PELKAR_OPENCL_POINTER)
#undef PELKAR_OPENCL_POINTER
};

// The loader and its entry points, opened once per process and kept to the
// end: devices and their objects are released through it at exit.
class Loader {
public:
    // Null when libOpenCL.so.1 is not installed; a loader that lacks an entry
    // point adds a line to `problems` and is null too.
    static std::shared_ptr<const Loader> open(std::string& problem);

    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    ~Loader();

    const Api& api() const { return api_; }

private:
    explicit Loader(void* handle) : handle_(handle) {}
    void* handle_;
    Api api_;
};

}  // namespace pelkar::detail::opencl
