// What every pelkar kernel for the Vulkan back end declares: the launch status
// word. Include it after `#extension GL_GOOGLE_include_directive : require`;
// declare bindings 0 and 1 with the element types the kernel reads, at
// PELKAR_VULKAN_BINDING_0 and PELKAR_VULKAN_BINDING_1, and the parameter block
// as a push_constant block of at most PELKAR_VULKAN_MAX_PARAM_BYTES.
#ifndef PELKAR_VULKAN_KERNEL_GLSL
#define PELKAR_VULKAN_KERNEL_GLSL

#include <pelkar/vulkan_kernel_layout.h>

layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_STATUS_BINDING, std430) buffer PelkarLaunchStatus {
    uint word;
} pelkar_launch_status;

// Marks this launch as cut short: its results are void and it fails.
void pelkar_launch_unfinished() { atomicOr(pelkar_launch_status.word, PELKAR_VULKAN_STATUS_UNFINISHED); }

#endif
