// An OpenCL driver (ICD) for tests only: one platform, "pelkar fake
// platform", with one device, "pelkar fake device", which no program can
// open (clCreateContext fails). By default the device answers every query,
// with limits no real device has: an accelerator of four dimensions (its
// three-entry work-item query fails as OpenCL says), 1000 bytes of local
// memory, an allocation limit that is no multiple of a word, and an all-zero
// UUID. PELKAR_FAKE_ICD_FAILS breaks one thing instead:
//   platform      clGetPlatformInfo(CL_PLATFORM_NAME) fails
//   platform-size it gives a size that no text has
//   device-ids    clGetDeviceIDs counts the device but fails to give it
//   device-info   clGetDeviceInfo(CL_DEVICE_MAX_MEM_ALLOC_SIZE) fails
//   no-compiler   the device has no OpenCL C compiler
//   crash         listing the platforms crashes (SIGSEGV), as a broken driver's does
//   no-device     the platform has no device (an idle platform)
//   no-platform   the driver offers no platform
//   uuid          the device has a UUID, 0102...0f10
//   twin-uuid     two platforms offer the device, with that UUID (one GPU
//                 that two drivers offer)
//   odd-name      the device's name holds bytes that are no UTF-8
// In those modes the device is a GPU, so that ocl-icd, which sorts platforms
// by their GPUs, lists this platform before PoCL's.
//
// ocl-icd takes clIcdGetPlatformIDsKHR and clGetPlatformInfo from the
// exported clGetExtensionFunctionAddress and, when it loads the library, asks
// the platform for CL_PLATFORM_EXTENSIONS (cl_khr_icd), its ICD suffix and
// its device counts; every later call reaches the dispatch table that each
// platform and device object starts with.
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl_ext.h>
#include <CL/cl_icd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct _cl_platform_id {
    cl_icd_dispatch* dispatch;
};

struct _cl_device_id {
    cl_icd_dispatch* dispatch;
};

namespace {

cl_icd_dispatch dispatch_table;
_cl_platform_id the_platforms[2] = {{&dispatch_table}, {&dispatch_table}};
_cl_device_id the_device{&dispatch_table};

bool asked_to_fail(const char* how) {
    const char* setting = std::getenv("PELKAR_FAKE_ICD_FAILS");
    return setting && std::strcmp(setting, how) == 0;
}

bool failing() {
    const char* setting = std::getenv("PELKAR_FAKE_ICD_FAILS");
    return setting && *setting;
}

cl_int answer(const void* data, std::size_t data_size, std::size_t size, void* value, std::size_t* size_ret) {
    if (size_ret) *size_ret = data_size;
    if (!value) return CL_SUCCESS;
    if (size < data_size) return CL_INVALID_VALUE;
    std::memcpy(value, data, data_size);
    return CL_SUCCESS;
}

cl_int answer_text(const char* text, std::size_t size, void* value, std::size_t* size_ret) {
    return answer(text, std::strlen(text) + 1, size, value, size_ret);
}

template <typename T>
cl_int answer_value(T data, std::size_t size, void* value, std::size_t* size_ret) {
    return answer(&data, sizeof data, size, value, size_ret);
}

CL_API_ENTRY cl_int CL_API_CALL get_platform_info(cl_platform_id, cl_platform_info what, std::size_t size, void* value,
                                                  std::size_t* size_ret) {
    switch (what) {
    case CL_PLATFORM_PROFILE: return answer_text("FULL_PROFILE", size, value, size_ret);
    case CL_PLATFORM_VERSION: return answer_text("OpenCL 1.2 pelkar-fake", size, value, size_ret);
    case CL_PLATFORM_NAME:
        if (asked_to_fail("platform")) return CL_OUT_OF_HOST_MEMORY;
        if (asked_to_fail("platform-size")) {
            if (size_ret) *size_ret = SIZE_MAX;
            return value ? CL_INVALID_VALUE : CL_SUCCESS;
        }
        return answer_text("pelkar fake platform", size, value, size_ret);
    case CL_PLATFORM_VENDOR: return answer_text("pelkar", size, value, size_ret);
    case CL_PLATFORM_EXTENSIONS: return answer_text("cl_khr_icd", size, value, size_ret);
    case CL_PLATFORM_ICD_SUFFIX_KHR: return answer_text("PELKAR", size, value, size_ret);
    default: return CL_INVALID_VALUE;
    }
}

cl_device_type device_type() { return failing() ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_ACCELERATOR; }

CL_API_ENTRY cl_int CL_API_CALL get_device_ids(cl_platform_id, cl_device_type type, cl_uint entries,
                                               cl_device_id* devices, cl_uint* count) {
    if ((type & device_type()) == 0 || asked_to_fail("no-device")) {
        if (count) *count = 0;
        return CL_DEVICE_NOT_FOUND;
    }
    if (entries > 0 && asked_to_fail("device-ids")) return CL_OUT_OF_RESOURCES;
    if (count) *count = 1;
    if (devices && entries > 0) devices[0] = &the_device;
    return CL_SUCCESS;
}

CL_API_ENTRY cl_int CL_API_CALL get_device_info(cl_device_id, cl_device_info what, std::size_t size, void* value,
                                                std::size_t* size_ret) {
    switch (what) {
    case CL_DEVICE_TYPE: return answer_value<cl_device_type>(device_type(), size, value, size_ret);
    case CL_DEVICE_HOST_UNIFIED_MEMORY: return answer_value<cl_bool>(CL_FALSE, size, value, size_ret);
    case CL_DEVICE_MAX_WORK_GROUP_SIZE: return answer_value<std::size_t>(1024, size, value, size_ret);
    case CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS: return answer_value<cl_uint>(4, size, value, size_ret);
    case CL_DEVICE_MAX_WORK_ITEM_SIZES: {
        const std::size_t sizes[4] = {1024, 1024, 1024, 1024};
        return answer(sizes, sizeof sizes, size, value, size_ret);
    }
    case CL_DEVICE_LOCAL_MEM_SIZE: return answer_value<cl_ulong>(1000, size, value, size_ret);
    case CL_DEVICE_MAX_MEM_ALLOC_SIZE:
        if (asked_to_fail("device-info")) return CL_OUT_OF_RESOURCES;
        return answer_value<cl_ulong>((cl_ulong{1} << 30) + 6, size, value, size_ret);
    case CL_DEVICE_GLOBAL_MEM_SIZE: return answer_value<cl_ulong>(cl_ulong{3} << 30, size, value, size_ret);
    case CL_DEVICE_ADDRESS_BITS: return answer_value<cl_uint>(32, size, value, size_ret);
    case CL_DEVICE_NAME:
        return answer_text(asked_to_fail("odd-name") ? "pelkar \xff\xfe fake \xc3 device" : "pelkar fake device", size,
                           value, size_ret);
    case CL_DRIVER_VERSION: return answer_text("0.1", size, value, size_ret);
    case CL_DEVICE_OPENCL_C_VERSION: return answer_text("OpenCL C 1.2 pelkar", size, value, size_ret);
    case CL_DEVICE_EXTENSIONS: return answer_text("cl_khr_icd cl_khr_device_uuid", size, value, size_ret);
    case CL_DEVICE_UUID_KHR: {
        unsigned char uuid[CL_UUID_SIZE_KHR] = {};
        if (asked_to_fail("uuid") || asked_to_fail("twin-uuid"))
            for (unsigned i = 0; i < CL_UUID_SIZE_KHR; ++i) uuid[i] = static_cast<unsigned char>(i + 1);
        return answer(uuid, sizeof uuid, size, value, size_ret);
    }
    case CL_DEVICE_COMPILER_AVAILABLE:
        return answer_value<cl_bool>(asked_to_fail("no-compiler") ? CL_FALSE : CL_TRUE, size, value, size_ret);
    default: return CL_INVALID_VALUE;
    }
}

CL_API_ENTRY cl_context CL_API_CALL create_context(const cl_context_properties*, cl_uint, const cl_device_id*,
                                                   void(CL_CALLBACK*)(const char*, const void*, std::size_t, void*),
                                                   void*, cl_int* error) {
    if (error) *error = CL_OUT_OF_RESOURCES;
    return nullptr;
}

CL_API_ENTRY cl_int CL_API_CALL icd_get_platform_ids(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
    if (asked_to_fail("crash")) raise(SIGSEGV);
    const cl_uint offered = asked_to_fail("no-platform") ? 0 : asked_to_fail("twin-uuid") ? 2 : 1;
    if (count) *count = offered;
    for (cl_uint p = 0; platforms && p < entries && p < offered; ++p) platforms[p] = &the_platforms[p];
    return offered == 0 ? CL_PLATFORM_NOT_FOUND_KHR : CL_SUCCESS;
}

CL_API_ENTRY void* CL_API_CALL extension_function(const char* name) {
    if (std::strcmp(name, "clIcdGetPlatformIDsKHR") == 0) return reinterpret_cast<void*>(&icd_get_platform_ids);
    if (std::strcmp(name, "clGetPlatformInfo") == 0) return reinterpret_cast<void*>(&get_platform_info);
    return nullptr;
}

// What ocl-icd and pelkar call; an entry left null is a call no test makes.
[[maybe_unused]] const bool kTableFilled = [] {
    dispatch_table.clGetPlatformInfo = &get_platform_info;
    dispatch_table.clGetDeviceIDs = &get_device_ids;
    dispatch_table.clGetDeviceInfo = &get_device_info;
    dispatch_table.clCreateContext = &create_context;
    dispatch_table.clGetExtensionFunctionAddress = &extension_function;
    return true;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CL_API_ENTRY void* CL_API_CALL
clGetExtensionFunctionAddress(const char* name) {
    return extension_function(name);
}
