// Discovery: every device of every OpenCL platform the ICD loader offers,
// listed in a child process; a device found again at its first use.
#include "discovery.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pelkar/back_end/packing.hpp>
#include <pelkar/back_end/separate_process.hpp>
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
    // Kernels may add across a sub-group (sub_group_reduce_add), built as
    // OpenCL C 2.0, which cl_khr_subgroups extends; a device of OpenCL C 3.0
    // need not take 2.0. PoCL 3.1's CPU device has no sub-groups.
    info.limits.subgroup_arithmetic = extensions.find("cl_khr_subgroups") != std::string::npos &&
                                      PELKAR_TEXT(CL_DEVICE_OPENCL_C_VERSION).starts_with("OpenCL C 2.");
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

// What discovery found: the loader it opened (null in the listing that came
// from a child process), the devices, one line per problem.
struct Listing {
    std::shared_ptr<const Loader> loader;
    std::vector<Found> found;
    std::vector<std::string> problems;
};

// Every device of every platform, listed in this process. A driver may throw
// through it (std::bad_alloc); a driver may also abort it, as PoCL does when
// it cannot start its threads.
Listing list_here() {
    Listing listing;
    std::string loader_problem;
    listing.loader = Loader::open(loader_problem);
    auto& problems = listing.problems;
    if (!listing.loader) {
        if (!loader_problem.empty()) problems.push_back(loader_problem);
        return listing;
    }
    const Api& api = listing.loader->api();

    cl_uint count = 0;
    cl_int error = api.clGetPlatformIDs(0, nullptr, &count);
    // After the loader has loaded its drivers, whose libraries it then shares.
    DriverCheck drivers = check_drivers();
    for (auto& problem : drivers.problems) problems.push_back(std::move(problem));
    // The loader's answer when no vendor file names a driver that starts.
    if (error == -1001 /* CL_PLATFORM_NOT_FOUND_KHR */ || (error == CL_SUCCESS && count == 0)) {
        // A driver that loads here and gave the loader no platform failed as
        // it started there (out of memory, out of file descriptors), or lists
        // none: either way its devices would vanish without a word.
        if (!drivers.drivers.empty())
            problems.push_back("OpenCL: the loader lists no platform (" +
                               (error == CL_SUCCESS ? std::string("clGetPlatformIDs: none")
                                                    : failure_text("clGetPlatformIDs", error)) +
                               "), though the driver " + detail::quoted(drivers.drivers.front()) +
                               " loads, so no OpenCL device is listed");
        return listing;
    }
    std::vector<cl_platform_id> platforms(count);
    if (error == CL_SUCCESS) error = api.clGetPlatformIDs(count, platforms.data(), &count);
    if (error != CL_SUCCESS) {
        problems.push_back("OpenCL: " + failure_text("clGetPlatformIDs", error) + ", so no OpenCL device is listed");
        return listing;
    }
    platforms.resize(count);

    auto& found = listing.found;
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
    for (auto& device : found)
        if (!device.uuid.empty() && device.uuid != std::string(2 * kUuidBytes, '0') && uuids.count(device.uuid) == 1)
            device.info.path = "opencl:" + device.uuid;
    return listing;
}

// The listing as bytes (packing.hpp), without the handles, which mean
// nothing outside the process that listed.
std::string packed(const Listing& listing) {
    Packer packer;
    packer.put(std::uint64_t{listing.found.size()});
    for (const auto& device : listing.found) {
        const DeviceInfo& info = device.info;
        packer.put(info.path);
        packer.put(info.description);
        packer.put_plain(info.kind);
        packer.put_plain(info.local_memory_bytes);
        const accelerator_limits& limits = info.limits;
        packer.put_plain(limits.max_tile_size);
        packer.put_plain(limits.max_binding_bytes);
        packer.put_plain(limits.binding_alignment);
        packer.put_plain(limits.max_allocation_bytes);
        packer.put_plain(limits.max_tile_count);
        packer.put_plain(limits.subgroup_size);
        packer.put_plain(limits.subgroup_arithmetic);
        packer.put_plain(limits.compute_units);
        packer.put(std::uint64_t{limits.heaps.size()});
        for (const memory_heap& heap : limits.heaps) packer.put_plain(heap);
    }
    packer.put(listing.problems);
    return packer.take();
}

bool unpack(std::string_view bytes, std::vector<DeviceInfo>& devices, std::vector<std::string>& problems) {
    Unpacker unpacker(bytes);
    const auto get_device = [&](DeviceInfo& info) {
        accelerator_limits& limits = info.limits;
        return unpacker.get(info.path) && unpacker.get(info.description) && unpacker.get_plain(info.kind) &&
               unpacker.get_plain(info.local_memory_bytes) && unpacker.get_plain(limits.max_tile_size) &&
               unpacker.get_plain(limits.max_binding_bytes) && unpacker.get_plain(limits.binding_alignment) &&
               unpacker.get_plain(limits.max_allocation_bytes) && unpacker.get_plain(limits.max_tile_count) &&
               unpacker.get_plain(limits.subgroup_size) && unpacker.get_plain(limits.subgroup_arithmetic) &&
               unpacker.get_plain(limits.compute_units) &&
               unpacker.get_each(limits.heaps, [&](memory_heap& heap) { return unpacker.get_plain(heap); });
    };
    return unpacker.get_each(devices, get_device) && unpacker.get(problems) && unpacker.done();
}

// PoCL lists its device in some 0.1 s; a driver that takes this long has hung.
constexpr std::chrono::seconds kListingLimit{60};

// This process's own listing, made at the first use of any device, once: the
// loader's drivers are loaded for good then.
struct UsedListing {
    std::mutex mutex;
    bool listed = false;
    Listing listing;
    std::string failure;                // set at exit: no device opens after it
    std::vector<OpenClDevice*> users;   // the runtime's list holds them to the end
    std::atomic<bool> released{false};  // the users' contexts are gone
};

UsedListing& used_listing() {
    static UsedListing used;
    return used;
}

// Drivers make their statics as the loader first lists them, after the
// runtime's list was made, so those would go before the devices that still
// call them: the contexts in use go at exit, before them.
void close_at_exit() noexcept {
    auto& used = used_listing();
    std::vector<OpenClDevice*> users;
    {
        const std::lock_guard lock(used.mutex);
        users.swap(used.users);
        used.failure = "the program is ending";
    }
    // Not under the lock: a device takes its own lock, then this one, as it
    // finds itself again.
    for (OpenClDevice* device : users) device->close();
    used.released = true;
}

// The last line that isn't empty in the file `fd`, from its last 4 KiB.
std::string last_line_of(int fd) {
    if (fd < 0) return {};
    char buffer[4096];
    const off_t size = lseek(fd, 0, SEEK_END);
    const off_t from = size > off_t{sizeof buffer} ? size - off_t{sizeof buffer} : 0;
    const ssize_t got = size > 0 ? pread(fd, buffer, sizeof buffer, from) : 0;
    std::string_view text(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto start = text.rfind('\n');
    return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace

bool released_at_exit() noexcept { return used_listing().released; }

std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems) {
    used_listing();  // made before any device, so that it outlives them all at exit

    std::vector<DeviceInfo> devices;
    std::vector<std::string> listed_problems;
    // What the child writes to standard error (PoCL's last words before it
    // aborts) goes to a file in memory, to be said in the one line of the
    // failure; none where that file cannot be made.
    const int said = memfd_create("pelkar-opencl-listing", MFD_CLOEXEC);
    // The child process ends at once: nothing of the drivers' need be undone.
    const SeparateRun run = list_separately(
        "opencl", [] { return packed(list_here()); }, kListingLimit, said);
    const std::string last_words = last_line_of(said);
    if (said >= 0) ::close(said);
    if (!run.started) {
        // No process could be made: listed here, at this process's cost.
        Listing listing = list_here();
        for (auto& device : listing.found) devices.push_back(std::move(device.info));
        listed_problems = std::move(listing.problems);
    } else if (!run.answered || !unpack(run.answer, devices, listed_problems)) {
        problems.push_back("OpenCL: the process that lists the devices " +
                           (run.answered ? std::string("sent an answer that could not be read") : run.failure) +
                           (last_words.empty() ? "" : "; it said " + quoted(last_words, 200)) +
                           ", so no OpenCL device is listed");
        return {};
    }
    problems.insert(problems.end(), listed_problems.begin(), listed_problems.end());
    std::vector<std::shared_ptr<Device>> listed;
    for (auto& info : devices) listed.push_back(std::make_shared<OpenClDevice>(std::move(info)));
    return listed;
}

FoundAgain find_again(OpenClDevice& user, const DeviceInfo& info) {
    const std::string cannot = "OpenCL device \"" + info.path + "\" could not be opened: ";
    auto& used = used_listing();
    const std::lock_guard lock(used.mutex);
    if (!used.failure.empty()) throw runtime_exception(cannot + used.failure, kUnspecifiedFailure);
    if (!used.listed) {
        used.listed = true;
        try {
            used.listing = list_here();
        } catch (const std::exception& e) {
            used.listing = {};
            used.failure = std::string("listing the devices failed: ") + e.what();
            throw runtime_exception(cannot + used.failure, kUnspecifiedFailure);
        }
        if (used.listing.loader) std::atexit(close_at_exit);
    }
    const Listing& listing = used.listing;
    std::string why;
    if (!listing.loader) {
        why = "the OpenCL loader no longer loads";
    } else {
        const auto same_path = std::find_if(listing.found.begin(), listing.found.end(),
                                            [&](const Found& device) { return device.info.path == info.path; });
        if (same_path != listing.found.end() && same_path->info.description == info.description) {
            used.users.push_back(&user);
            return {listing.loader, same_path->id};
        }
        why = same_path == listing.found.end() ? "its driver lists it no more"
                                               : "another device has its path now: " + same_path->info.description;
    }
    for (const auto& problem : listing.problems) why += "; " + problem;
    throw runtime_exception(cannot + why, kUnspecifiedFailure);
}

}  // namespace pelkar::detail::opencl
