/* How a launch on the Vulkan back end binds its kernel's resources. This file
   is both C++ and GLSL: <pelkar/vulkan_kernel.hpp> gives it to the back end,
   <pelkar/vulkan_kernel.glsl> to a shader, so the two sides cannot drift. */
#ifndef PELKAR_VULKAN_KERNEL_LAYOUT_H
#define PELKAR_VULKAN_KERNEL_LAYOUT_H

/* Descriptor set 0 holds three storage buffers: the launch's bindings 0 and 1
   (each a range of one array's buffer, or staged host memory) and the launch
   status word. */
#define PELKAR_VULKAN_DESCRIPTOR_SET 0
#define PELKAR_VULKAN_BINDING_0 0
#define PELKAR_VULKAN_BINDING_1 1
#define PELKAR_VULKAN_STATUS_BINDING 2

/* The launch's parameter block arrives as push constants of at most this many
   bytes: what Vulkan guarantees every device takes. */
#define PELKAR_VULKAN_MAX_PARAM_BYTES 128

/* A kernel sets this bit in the status word, which starts each launch at 0,
   when it could not finish its work (Mesa's llvmpipe silently ends a shader's
   loops after 65,535 iterations in all); the launch then fails instead of
   handing back partial results. */
#define PELKAR_VULKAN_STATUS_UNFINISHED 1u

#endif
