// Discovery: every device of every OpenCL platform the ICD loader offers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <pelkar/back_end/text.hpp>
#include "errors.hpp"
#include "opencl_device.hpp"
#include "vendor_files.hpp"

namespace pelkar::detail::opencl {
namespace {

// cl_khr_device_uuid, from OpenCL 3.0's headers.
constexpr cl_device_info kDeviceUuid = 0x106A;
constexpr std::size_t kUuidBytes = 16;

// A failed query, carried out of the device's description.
struct QueryFailure {
    std::string text;
};

template <typename T>
T device_value(const Api& api, cl_device_id device, cl_device_info what, const char* name) {
    T value{};
    if (const cl_int error = api.clGetDeviceInfo(device, what, sizeof value, &value, nullptr); error != CL_SUCCESS)
        throw QueryFailure{failure_text(std::string("clGetDeviceInfo(") + name + ")", error)};
    return value;
}

// No driver's name, version or list of extensions comes near this: a larger
// size is a broken answer, and taken at its word would cost that memory.
constexpr std::size_t kLongestText = std::size_t{1} << 20;

// `query(size, value, size_ret)` asked for its size, then for the text.
template <typename Query>
std::string info_text(const Query& query, const std::string& call) {
    std::size_t size = 0;
    cl_int error = query(0, nullptr, &size);
    if (error == CL_SUCCESS && size > kLongestText)
        throw QueryFailure{call + " gives a text of " + std::to_string(size) + " bytes, more than any name or list"};
    std::string text(error == CL_SUCCESS ? size : 0, '\0');
    if (error == CL_SUCCESS && size > 0) error = query(size, text.data(), nullptr);
    if (error != CL_SUCCESS) throw QueryFailure{failure_text(call, error)};
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
}

std::string device_text(const Api& api, cl_device_id device, cl_device_info what, const char* name) {
    return info_text([&](std::size_t size, void* value,
                         std::size_t* size_ret) { return api.clGetDeviceInfo(device, what, size, value, size_ret); },
                     std::string("clGetDeviceInfo(") + name + ")");
}

std::string platform_text(const Api& api, cl_platform_id platform, cl_platform_info what, const char* name) {
    return info_text(
        [&](std::size_t size, void* value, std::size_t* size_ret) {
            return api.clGetPlatformInfo(platform, what, size, value, size_ret);
        },
        std::string("clGetPlatformInfo(") + name + ")");
}

#define PELKAR_QUERY(function, type, what) function<type>(api, device, what, #what)
#define PELKAR_TEXT(what) device_text(api, device, what, #what)

std::string bytes_text(std::uint64_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// PELKAR_OPENCL_MAX_ALLOCATION, for tests: a device that allows smaller
// allocations than its driver says, so that arrays of a few MiB lie in
// several pieces, as they do beyond CL_DEVICE_MAX_MEM_ALLOC_SIZE.
std::uint64_t allocation_cap() {
    const char* value = std::getenv("PELKAR_OPENCL_MAX_ALLOCATION");
    if (!value || !*value) return UINT64_MAX;
    char* end = nullptr;
    const unsigned long long cap = std::strtoull(value, &end, 10);
    return *end == '\0' && cap > 0 ? cap : UINT64_MAX;
}

struct Found {
    cl_device_id id;
    DeviceInfo info;
    std::string uuid;  // empty where the driver gives none
};

// One device as the runtime lists it. Throws QueryFailure.
Found describe(const Api& api, cl_device_id device, const std::string& platform, const std::string& index_path) {
    const auto type = PELKAR_QUERY(device_value, cl_device_type, CL_DEVICE_TYPE);
    const auto unified = PELKAR_QUERY(device_value, cl_bool, CL_DEVICE_HOST_UNIFIED_MEMORY);
    const auto group = PELKAR_QUERY(device_value, std::size_t, CL_DEVICE_MAX_WORK_GROUP_SIZE);
    std::size_t item_sizes[3] = {};
    if (const cl_int error =
            api.clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof item_sizes, item_sizes, nullptr);
        error != CL_SUCCESS && error != CL_INVALID_VALUE)  // a device of more than three dimensions says so
        throw QueryFailure{failure_text("clGetDeviceInfo(CL_DEVICE_MAX_WORK_ITEM_SIZES)", error)};
    const auto local = PELKAR_QUERY(device_value, cl_ulong, CL_DEVICE_LOCAL_MEM_SIZE);
    const auto allocation = PELKAR_QUERY(device_value, cl_ulong, CL_DEVICE_MAX_MEM_ALLOC_SIZE);
    const auto global = PELKAR_QUERY(device_value, cl_ulong, CL_DEVICE_GLOBAL_MEM_SIZE);
    const auto address_bits = PELKAR_QUERY(device_value, cl_uint, CL_DEVICE_ADDRESS_BITS);

    Found found{device, {}, {}};
    DeviceInfo& info = found.info;
    info.path = index_path;
    if (type & CL_DEVICE_TYPE_GPU)
        info.kind = unified ? device_kind::integrated_gpu : device_kind::discrete_gpu;
    else if (type & CL_DEVICE_TYPE_CPU)
        info.kind = device_kind::cpu;
    else
        info.kind = device_kind::other;
    const char* type_name = type & CL_DEVICE_TYPE_GPU           ? (unified ? "integrated GPU" : "discrete GPU")
                            : type & CL_DEVICE_TYPE_CPU         ? "CPU"
                            : type & CL_DEVICE_TYPE_ACCELERATOR ? "accelerator"
                                                                : "other";
    info.description = PELKAR_TEXT(CL_DEVICE_NAME) + "; " + platform + "; driver " + PELKAR_TEXT(CL_DRIVER_VERSION) +
                       "; " + PELKAR_TEXT(CL_DEVICE_OPENCL_C_VERSION) + "; " + type_name + "; " +
                       std::to_string(address_bits) + "-bit addresses, " + bytes_text(local) + " of local memory";
    info.local_memory_bytes = local;
    // A tile is one work-group, and its tile-shared memory one word per
    // thread of local memory.
    std::uint64_t tile = std::min<std::uint64_t>(group, local / 4);
    if (item_sizes[0] > 0) tile = std::min<std::uint64_t>(tile, item_sizes[0]);
    info.limits.max_tile_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile, UINT32_MAX));
    // OpenCL bounds a launch only by its global size, a size_t of the
    // device's: as many tiles as the largest tiles leave room for, up to the
    // launch's own int.
    const std::uint64_t global_sizes = address_bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << address_bits) - 1;
    info.limits.max_tile_count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(global_sizes / std::max<std::uint64_t>(tile, 1), INT32_MAX));
    // A binding is a buffer and the byte offset the kernel is given, so any
    // word boundary may start one and one allocation may span it.
    const std::uint64_t largest = std::min(allocation, allocation_cap());
    info.limits.max_binding_bytes = largest;
    info.limits.binding_alignment = 4;
    info.limits.max_allocation_bytes = largest;
    info.limits.heaps = {{global, !unified}};

    const std::string extensions = PELKAR_TEXT(CL_DEVICE_EXTENSIONS);
    if (extensions.find("cl_khr_device_uuid") != std::string::npos) {
        unsigned char uuid[kUuidBytes] = {};
        if (api.clGetDeviceInfo(device, kDeviceUuid, sizeof uuid, uuid, nullptr) == CL_SUCCESS)
            found.uuid = hex(uuid, kUuidBytes);
    }
    if (!PELKAR_QUERY(device_value, cl_bool, CL_DEVICE_COMPILER_AVAILABLE))
        throw QueryFailure{"it has no OpenCL C compiler, which pelkar's kernels need"};
    return found;
}

#undef PELKAR_QUERY
#undef PELKAR_TEXT

// The devices of platform `p` into `found`, one line into `problems` for each
// that fails. Throws QueryFailure when the platform cannot describe itself.
void list_platform(const Api& api, cl_platform_id id, cl_uint p, std::vector<Found>& found,
                   std::vector<std::string>& problems) {
    // "OpenCL 3.0 PoCL 3.1+debian  Linux, ...": its first two words.
    const std::string version = platform_text(api, id, CL_PLATFORM_VERSION, "CL_PLATFORM_VERSION");
    const auto space = version.find(' ');
    const std::string platform = platform_text(api, id, CL_PLATFORM_NAME, "CL_PLATFORM_NAME") + ", " +
                                 version.substr(0, space == std::string::npos ? space : version.find(' ', space + 1));
    const std::string platform_path = "opencl:" + std::to_string(p);

    cl_uint device_count = 0;
    cl_int error = api.clGetDeviceIDs(id, CL_DEVICE_TYPE_ALL, 0, nullptr, &device_count);
    std::vector<cl_device_id> devices(device_count);
    if (error == CL_SUCCESS && device_count > 0)
        error = api.clGetDeviceIDs(id, CL_DEVICE_TYPE_ALL, device_count, devices.data(), &device_count);
    if (error == CL_DEVICE_NOT_FOUND) return;
    if (error != CL_SUCCESS) {
        problems.push_back("OpenCL platform " + std::to_string(p) + " (" + platform +
                           ") lists no device: " + failure_text("clGetDeviceIDs", error));
        return;
    }
    devices.resize(device_count);
    for (cl_uint d = 0; d < devices.size(); ++d) {
        const std::string index_path = platform_path + ":" + std::to_string(d);
        try {
            found.push_back(describe(api, devices[d], platform, index_path));
        } catch (const QueryFailure& failure) {
            problems.push_back("OpenCL device " + index_path + " (" + platform + ") is not listed: " + failure.text);
        } catch (const std::exception& e) {
            problems.push_back("OpenCL device " + index_path + " (" + platform + ") is not listed: " + e.what());
        }
    }
}

}  // namespace

std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems) {
    std::string loader_problem;
    const auto loader = Loader::open(loader_problem);
    if (!loader) {
        if (!loader_problem.empty()) problems.push_back(loader_problem);
        return {};
    }
    const Api& api = loader->api();

    cl_uint count = 0;
    cl_int error = api.clGetPlatformIDs(0, nullptr, &count);
    // After the loader has loaded its drivers, whose libraries it then shares.
    for (auto& problem : broken_drivers()) problems.push_back(std::move(problem));
    // The loader's answer when no vendor file names a driver that starts.
    if (error == -1001 /* CL_PLATFORM_NOT_FOUND_KHR */ || (error == CL_SUCCESS && count == 0)) return {};
    std::vector<cl_platform_id> platforms(count);
    if (error == CL_SUCCESS) error = api.clGetPlatformIDs(count, platforms.data(), &count);
    if (error != CL_SUCCESS) {
        problems.push_back("OpenCL: " + failure_text("clGetPlatformIDs", error) + ", so no OpenCL device is listed");
        return {};
    }
    platforms.resize(count);

    std::vector<Found> found;
    for (cl_uint p = 0; p < platforms.size(); ++p) {
        // A platform that fails, even by running out of memory, costs only
        // itself: the ones after it are still listed.
        try {
            list_platform(api, platforms[p], p, found, problems);
        } catch (const QueryFailure& failure) {
            problems.push_back("OpenCL platform " + std::to_string(p) + " is not listed: " + failure.text);
        } catch (const std::exception& e) {
            problems.push_back("OpenCL platform " + std::to_string(p) + " is not listed: " + e.what());
        }
    }

    // A device is named by its UUID where the driver gives one, which stays
    // across runs and changes in the list of platforms; else by its place,
    // opencl:<platform>:<device>, in the loader's order (ocl-icd's: the
    // platforms with the most GPUs first, then CPUs), which counts a platform
    // that failed, so that the others keep their paths.
    std::multiset<std::string> uuids;
    for (const auto& device : found) uuids.insert(device.uuid);
    std::vector<std::shared_ptr<Device>> listed;
    for (auto& device : found) {
        if (!device.uuid.empty() && device.uuid != std::string(2 * kUuidBytes, '0') && uuids.count(device.uuid) == 1)
            device.info.path = "opencl:" + device.uuid;
        listed.push_back(std::make_shared<OpenClDevice>(loader, device.id, std::move(device.info)));
    }
    return listed;
}

}  // namespace pelkar::detail::opencl
