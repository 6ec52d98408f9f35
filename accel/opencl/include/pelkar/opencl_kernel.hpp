// The OpenCL back end's kernel interface: what a kernel build for it holds
// and how a launch passes the kernel its bindings. No OpenCL type here.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <string_view>

namespace pelkar {

// The back-end name of OpenCL kernel builds.
inline constexpr std::string_view kOpenClBackEnd = "opencl";

// What an OpenCL build's `code` points at: OpenCL C source and the options it
// is built with. The back end builds it once per device, at prepare or at
// its first launch. The kernel named `entry_point` takes
//   (__global uint* binding_0, ulong offset_0, __global uint* binding_1,
//    ulong offset_1, <parameter block> params)
// where each offset is the byte at which the binding's range starts in its
// buffer, and the parameter block is passed by value as the launch gives it.
struct OpenClProgram {
    std::string_view source;
    std::string_view build_options;
    std::string_view entry_point;
};

}  // namespace pelkar
