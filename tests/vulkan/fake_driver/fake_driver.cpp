// A Vulkan driver for tests only, with two compute devices: "pelkar fake
// device that answers" describes itself, "pelkar fake device that fails"
// fails vkEnumerateDeviceExtensionProperties, as a driver with a broken
// device can. Neither can be opened. PELKAR_FAKE_DRIVER_FAILS makes it fail
// to start instead: "instance" fails its vkCreateInstance, as a driver that
// cannot start does; "throw-instance" and "throw-enumerate" throw
// std::bad_alloc out of vkCreateInstance or vkEnumeratePhysicalDevices, as a
// driver written in C++ does when it runs out of memory, through the loader's
// C frames; "abort-enumerate" ends the process there, as a driver does that
// cannot start its threads (PoCL's "PTHREAD ERROR"); "hang-enumerate" never
// returns from there, as a driver that waits for a device that is gone. With PELKAR_FAKE_DRIVER_TWINS=1 it lists two
// more devices that answer, "pelkar fake twin 1" and "2", with one UUID and one device ID between them, as two boards
// of one model whose driver repeats the UUID. The loader reaches it through its manifest (VK_ADD_DRIVER_FILES).
#include <vulkan/vk_icd.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

namespace {

bool asked_to_fail(const char* how) {
    const char* setting = std::getenv("PELKAR_FAKE_DRIVER_FAILS");
    return setting && std::strcmp(setting, how) == 0;
}

// "throw-load": the library's own static constructor throws, out of the
// loader's dlopen, as LLVM's do inside lavapipe when memory runs out.
const struct ThrowsWhenLoaded {
    ThrowsWhenLoaded() {
        if (asked_to_fail("throw-load")) throw std::bad_alloc();
    }
} kThrowsWhenLoaded;

// Dispatchable handles start with the loader's own pointer.
struct FakeInstance {
    VK_LOADER_DATA loader_data;
};

struct FakePhysicalDevice {
    VK_LOADER_DATA loader_data;
    const char* name;
    bool fails;
    unsigned char uuid_byte;
};

FakeInstance instance_object;
FakePhysicalDevice devices[] = {{{}, "pelkar fake device that answers", false, 0xa1},
                                {{}, "pelkar fake device that fails", true, 0xa2},
                                {{}, "pelkar fake twin 1", false, 0xb0},
                                {{}, "pelkar fake twin 2", false, 0xb0}};

std::uint32_t device_count() {
    const char* twins = std::getenv("PELKAR_FAKE_DRIVER_TWINS");
    return twins && std::strcmp(twins, "1") == 0 ? 4 : 2;
}

FakePhysicalDevice& fake(VkPhysicalDevice physical) { return *reinterpret_cast<FakePhysicalDevice*>(physical); }

VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_extensions(const char*, std::uint32_t* count,
                                                             VkExtensionProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_version(std::uint32_t* version) {
    *version = VK_API_VERSION_1_1;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                               VkInstance* instance) {
    if (asked_to_fail("instance")) return VK_ERROR_INITIALIZATION_FAILED;
    if (asked_to_fail("throw-instance")) throw std::bad_alloc();
    set_loader_magic_value(&instance_object);
    for (auto& device : devices) set_loader_magic_value(&device);
    *instance = reinterpret_cast<VkInstance>(&instance_object);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance, const VkAllocationCallbacks*) {}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_physical_devices(VkInstance, std::uint32_t* count,
                                                          VkPhysicalDevice* physicals) {
    if (asked_to_fail("throw-enumerate")) throw std::bad_alloc();
    if (asked_to_fail("abort-enumerate")) std::abort();
    while (asked_to_fail("hang-enumerate")) pause();
    const std::uint32_t kCount = device_count();
    if (!physicals) {
        *count = kCount;
        return VK_SUCCESS;
    }
    const std::uint32_t written = *count < kCount ? *count : kCount;
    for (std::uint32_t i = 0; i < written; ++i) physicals[i] = reinterpret_cast<VkPhysicalDevice>(&devices[i]);
    *count = written;
    return written < kCount ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL get_properties(VkPhysicalDevice physical, VkPhysicalDeviceProperties* properties) {
    *properties = {};
    properties->apiVersion = VK_API_VERSION_1_1;
    properties->vendorID = 0x10005;  // a Khronos-style id that no real vendor has
    properties->deviceID = fake(physical).uuid_byte;
    properties->deviceType = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    std::strncpy(properties->deviceName, fake(physical).name, sizeof properties->deviceName - 1);
    properties->limits.maxComputeWorkGroupInvocations = 64;
    properties->limits.maxComputeWorkGroupSize[0] = 64;
    properties->limits.maxComputeSharedMemorySize = 16384;
    properties->limits.maxStorageBufferRange = 1u << 27;
    properties->limits.minStorageBufferOffsetAlignment = 256;
}

VKAPI_ATTR void VKAPI_CALL get_properties2(VkPhysicalDevice physical, VkPhysicalDeviceProperties2* properties) {
    get_properties(physical, &properties->properties);
    for (auto* next = static_cast<VkBaseOutStructure*>(properties->pNext); next; next = next->pNext) {
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES) {
            auto* ids = reinterpret_cast<VkPhysicalDeviceIDProperties*>(next);
            std::memset(ids->deviceUUID, fake(physical).uuid_byte, VK_UUID_SIZE);
        } else if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES) {
            reinterpret_cast<VkPhysicalDeviceMaintenance3Properties*>(next)->maxMemoryAllocationSize = 1u << 30;
        }
    }
}

VKAPI_ATTR void VKAPI_CALL get_queue_families(VkPhysicalDevice, std::uint32_t* count,
                                              VkQueueFamilyProperties* families) {
    if (families && *count >= 1) {
        families[0] = {};
        families[0].queueFlags = VK_QUEUE_COMPUTE_BIT;
        families[0].queueCount = 1;
    }
    *count = 1;
}

// 1 GiB of device memory; the second twin has 1.5 GiB, so that the listing
// shows a whole and a fractional figure.
VKAPI_ATTR void VKAPI_CALL get_memory(VkPhysicalDevice physical, VkPhysicalDeviceMemoryProperties* memory) {
    *memory = {};
    memory->memoryHeapCount = 1;
    const bool second_twin = &fake(physical) == &devices[3];
    memory->memoryHeaps[0] = {(std::uint64_t{second_twin ? 3u : 2u} << 30) / 2, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory->memoryTypeCount = 1;
    memory->memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                              0};
}

VKAPI_ATTR void VKAPI_CALL get_features(VkPhysicalDevice, VkPhysicalDeviceFeatures* features) { *features = {}; }

VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice physical, const char*, std::uint32_t* count,
                                                           VkExtensionProperties*) {
    if (fake(physical).fails) return VK_ERROR_OUT_OF_HOST_MEMORY;
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice, const VkDeviceCreateInfo*, const VkAllocationCallbacks*,
                                             VkDevice*) {
    return VK_ERROR_INITIALIZATION_FAILED;
}

// What the loader requires of every driver, though no test calls it.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice, const char*) { return nullptr; }
VKAPI_ATTR void VKAPI_CALL get_format_properties(VkPhysicalDevice, VkFormat, VkFormatProperties* properties) {
    *properties = {};
}
VKAPI_ATTR VkResult VKAPI_CALL get_image_format_properties(VkPhysicalDevice, VkFormat, VkImageType, VkImageTiling,
                                                           VkImageUsageFlags, VkImageCreateFlags,
                                                           VkImageFormatProperties*) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
}
VKAPI_ATTR void VKAPI_CALL get_sparse_image_format_properties(VkPhysicalDevice, VkFormat, VkImageType,
                                                              VkSampleCountFlagBits, VkImageUsageFlags, VkImageTiling,
                                                              std::uint32_t* count, VkSparseImageFormatProperties*) {
    *count = 0;
}

struct Entry {
    const char* name;
    PFN_vkVoidFunction function;
};

#define PELKAR_FAKE_ENTRY(name, function) \
    { name, reinterpret_cast<PFN_vkVoidFunction>(&function) }
const Entry kEntries[] = {
    PELKAR_FAKE_ENTRY("vkEnumerateInstanceExtensionProperties", enumerate_instance_extensions),
    PELKAR_FAKE_ENTRY("vkEnumerateInstanceVersion", enumerate_instance_version),
    PELKAR_FAKE_ENTRY("vkCreateInstance", create_instance),
    PELKAR_FAKE_ENTRY("vkDestroyInstance", destroy_instance),
    PELKAR_FAKE_ENTRY("vkEnumeratePhysicalDevices", enumerate_physical_devices),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceProperties", get_properties),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceProperties2", get_properties2),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceProperties2KHR", get_properties2),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceQueueFamilyProperties", get_queue_families),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceMemoryProperties", get_memory),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceFeatures", get_features),
    PELKAR_FAKE_ENTRY("vkEnumerateDeviceExtensionProperties", enumerate_device_extensions),
    PELKAR_FAKE_ENTRY("vkCreateDevice", create_device),
    PELKAR_FAKE_ENTRY("vkGetDeviceProcAddr", get_device_proc_addr),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceFormatProperties", get_format_properties),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceImageFormatProperties", get_image_format_properties),
    PELKAR_FAKE_ENTRY("vkGetPhysicalDeviceSparseImageFormatProperties", get_sparse_image_format_properties),
};
#undef PELKAR_FAKE_ENTRY

}  // namespace

extern "C" {

__attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vk_icdNegotiateLoaderICDInterfaceVersion(std::uint32_t* version) {
    if (*version > 5) *version = 5;
    return VK_SUCCESS;
}

__attribute__((visibility("default"))) VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
vk_icdGetInstanceProcAddr(VkInstance, const char* name) {
    for (const auto& entry : kEntries)
        if (std::strcmp(entry.name, name) == 0) return entry.function;
    return nullptr;
}

__attribute__((visibility("default"))) VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
vk_icdGetPhysicalDeviceProcAddr(VkInstance instance, const char* name) {
    return vk_icdGetInstanceProcAddr(instance, name);
}

}  // extern "C"
