// The OpenCL builds of the bench's streaming kernels: the one source of
// kernels/device_read.cl, embedded as text, with each way of streaming's
// build options; the driver builds them.
#include <iterator>
#include <string_view>

#include <pelkar/opencl_kernel.hpp>
#include "stream_shapes.hpp"

namespace bench::stream_builds::opencl {
namespace {

// kStreamKernelSource, the text of kernels/device_read.cl.
#include "opencl/stream_kernel_source.inc"
// kStreamPrograms, one per row of kStreamShapes, in its order.
#include "opencl/stream_kernel_programs.inc"
static_assert(std::size(kStreamPrograms) == std::size(kStreamShapes));

}  // namespace

pelkar::KernelBuild stream_kernel_build(std::size_t row) {
    return {pelkar::kOpenClBackEnd, &kStreamPrograms[row], sizeof(pelkar::OpenClProgram)};
}

}  // namespace bench::stream_builds::opencl
