// How the Vulkan back end includes Vulkan: the one place that configures
// Vulkan-Hpp. Private to accel/vulkan/.
//
// The back end is written against Vulkan-Hpp's RAII classes (vk::raii): every
// handle is destroyed by its owner in reverse order of creation, a failed call
// throws a vk::SystemError that names the call and the VkResult, and each
// object carries the function table of its instance or device, so nothing here
// links the loader. VK_NO_PROTOTYPES keeps it that way: no vk* symbol is even
// declared, and the loader is opened at run time (see instance.hpp).
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
// The loader is opened by our own code, by its run-time name libvulkan.so.1,
// rather than by Vulkan-Hpp's loader tool, which tries the development
// symlink libvulkan.so first.
#define VULKAN_HPP_ENABLE_DYNAMIC_LOADER_TOOL 0
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#define VULKAN_HPP_NO_SPACESHIP_OPERATOR

#include <vulkan/vulkan_raii.hpp>
