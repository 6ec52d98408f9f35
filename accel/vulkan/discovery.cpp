// Discovery: every Vulkan physical device with a compute queue, described and
// named by a path that stays across runs.
#include "discovery.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include <pelkar/back_end/packing.hpp>
#include <pelkar/back_end/separate_process.hpp>
#include <pelkar/back_end/text.hpp>
#include "errors.hpp"
#include "vulkan_device.hpp"

namespace pelkar::detail::vulkan {
namespace {

// PELKAR_VULKAN_MAX_BINDING, for tests (testing.hpp): the most bytes a
// binding may span, below the driver's maxStorageBufferRange.
std::uint32_t binding_cap() {
    const char* value = std::getenv("PELKAR_VULKAN_MAX_BINDING");
    if (!value || !*value) return UINT32_MAX;
    char* end = nullptr;
    const unsigned long long cap = std::strtoull(value, &end, 10);
    return *end == '\0' && cap > 0 && cap < UINT32_MAX ? static_cast<std::uint32_t>(cap) : UINT32_MAX;
}

// Types outside the four named ones, including values a newer driver may report, end as other
// instead of failing.
device_kind kind_of(vk::PhysicalDeviceType type) {
    switch (type) {
    case vk::PhysicalDeviceType::eDiscreteGpu: return device_kind::discrete_gpu;
    case vk::PhysicalDeviceType::eIntegratedGpu: return device_kind::integrated_gpu;
    case vk::PhysicalDeviceType::eVirtualGpu: return device_kind::virtual_gpu;
    case vk::PhysicalDeviceType::eCpu: return device_kind::cpu;
    default: return device_kind::other;
    }
}

const char* type_text(vk::PhysicalDeviceType type) {
    switch (type) {
    case vk::PhysicalDeviceType::eDiscreteGpu: return "discrete GPU";
    case vk::PhysicalDeviceType::eIntegratedGpu: return "integrated GPU";
    case vk::PhysicalDeviceType::eVirtualGpu: return "virtual GPU";
    case vk::PhysicalDeviceType::eCpu: return "CPU";
    default: return "other";
    }
}

// Asks the driver again on each call, and the enumeration can throw vk::SystemError. devices_of
// therefore calls it only inside the try block that guards a single device.
bool has_extension(const vk::raii::PhysicalDevice& physical, const char* name) {
    const auto extensions = physical.enumerateDeviceExtensionProperties();
    return std::any_of(extensions.begin(), extensions.end(), [&](const vk::ExtensionProperties& extension) {
        return std::strcmp(extension.extensionName, name) == 0;
    });
}

// The vendor extensions that report how many cores run workgroups side by
// side; each one's structure joins the properties chain only where the
// device has the extension.
class CoreCounts {
public:
    explicit CoreCounts(const vk::raii::PhysicalDevice& physical)
        : amd_(has_extension(physical, VK_AMD_SHADER_CORE_PROPERTIES_EXTENSION_NAME)),
          arm_(has_extension(physical, VK_ARM_SHADER_CORE_BUILTINS_EXTENSION_NAME)),
          nv_(has_extension(physical, VK_NV_SHADER_SM_BUILTINS_EXTENSION_NAME)) {}

    // Pushes each supported structure onto the front of the list: exchange stores the old head in
    // its pNext and makes the structure the new head. With AMD and NV present the result is nv,
    // amd, next. The driver later writes through these addresses, so the object must stay in place
    // until the query is done.
    void* chain(void* next) {
        if (amd_) amd_properties_.pNext = std::exchange(next, &amd_properties_);
        if (arm_) arm_properties_.pNext = std::exchange(next, &arm_properties_);
        if (nv_) nv_properties_.pNext = std::exchange(next, &nv_properties_);
        return next;
    }

    // After the query; 0 when no extension answered.
    std::uint32_t count() const {
        // The AMD extension gives no total, so it is multiplied out: 4 engines of 2 arrays with 10
        // units each make 80. Should several extensions be present, the first one tested here
        // decides.
        if (amd_)
            return amd_properties_.shaderEngineCount * amd_properties_.shaderArraysPerEngineCount *
                   amd_properties_.computeUnitsPerShaderArray;
        if (arm_) return arm_properties_.shaderCoreCount;
        if (nv_) return nv_properties_.shaderSMCount;
        return 0;
    }

private:
    // Set once from the extension list. They keep chain and count in step, so count reads only
    // structures that the query was given.
    bool amd_, arm_, nv_;
    vk::PhysicalDeviceShaderCorePropertiesAMD amd_properties_;
    vk::PhysicalDeviceShaderCoreBuiltinsPropertiesARM arm_properties_;
    vk::PhysicalDeviceShaderSMBuiltinsPropertiesNV nv_properties_;
};

// "vkEnumeratePhysicalDevices: ErrorInitializationFailed (VkResult -3)".
std::string failure_text(const vk::SystemError& error) {
    return std::string(error.what()) + " (VkResult " + std::to_string(error.code().value()) + ")";
}

// Also a marker: find_devices recognises a failed enumeration by this ending, so it has to stay
// the last thing appended to that line.
constexpr std::string_view kNoDeviceListed = ", so no Vulkan device is listed";

struct Listed {
    vk::raii::PhysicalDevice physical;
    DeviceInfo info;
};

// Every physical device of `instance` that has a compute queue. A failed
// enumeration, or a device whose queries fail, adds a line to `problems` and
// costs only what failed. A driver may throw through it.
std::vector<Listed> list_devices(const Instance& instance, std::vector<std::string>& problems) {
    struct Found {
        vk::raii::PhysicalDevice physical;
        DeviceInfo info;
        std::string uuid;
        std::string fallback_path;
    };
    std::vector<Found> found;

    std::vector<vk::raii::PhysicalDevice> physicals;
    try {
        physicals = vk::raii::PhysicalDevices(instance.handle());
    } catch (const vk::SystemError& error) {
        std::string problem = "Vulkan: " + failure_text(error);
        if (static_cast<vk::Result>(error.code().value()) == vk::Result::eErrorInitializationFailed)
            problem += " (the loader's answer when no driver could start a device)";
        problem += kNoDeviceListed;
        problems.push_back(std::move(problem));
        return {};
    }
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
    for (auto& physical : physicals) {
        const vk::PhysicalDeviceProperties basic = physical.getProperties();
        const std::uint32_t api = std::min(basic.apiVersion, instance.api_version());
        if (api < VK_API_VERSION_1_1) continue;

        const auto families = physical.getQueueFamilyProperties();
        const auto compute = std::find_if(families.begin(), families.end(), [](const vk::QueueFamilyProperties& f) {
            return static_cast<bool>(f.queueFlags & vk::QueueFlagBits::eCompute);
        });
        if (compute == families.end()) continue;

        // A device whose driver fails a query costs only that device.
        try {
            // Driver properties are core from 1.2 and an extension before.
            const bool has_driver_properties =
                api >= VK_API_VERSION_1_2 || has_extension(physical, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME);
            vk::PhysicalDeviceDriverProperties driver;
            vk::PhysicalDeviceMaintenance3Properties maintenance3;
            vk::PhysicalDeviceIDProperties ids;
            vk::PhysicalDeviceSubgroupProperties subgroups;
            CoreCounts cores(physical);
            ids.pNext = &maintenance3;
            maintenance3.pNext = &subgroups;
            subgroups.pNext = cores.chain(has_driver_properties ? &driver : nullptr);
            vk::PhysicalDeviceProperties2 properties;
            properties.pNext = &ids;
            physical.getDispatcher()->vkGetPhysicalDeviceProperties2(
                *physical, reinterpret_cast<VkPhysicalDeviceProperties2*>(&properties));
            const auto& props = properties.properties;

            std::string description = props.deviceName.data();
            if (has_driver_properties)
                description += std::string("; driver ") + driver.driverName.data() + " " + driver.driverInfo.data();
            description += "; Vulkan " + std::to_string(VK_API_VERSION_MAJOR(props.apiVersion)) + "." +
                           std::to_string(VK_API_VERSION_MINOR(props.apiVersion)) + "; " + type_text(props.deviceType);

            char ids_text[32];
            std::snprintf(ids_text, sizeof ids_text, "%04x:%04x:", props.vendorID, props.deviceID);
            const int index = seen[{props.vendorID, props.deviceID}]++;

            const std::string uuid = hex(ids.deviceUUID.data(), ids.deviceUUID.size());
            DeviceInfo info;
            info.description = std::move(description);
            info.kind = kind_of(props.deviceType);
            info.queue_family = static_cast<std::uint32_t>(compute - families.begin());
            info.limits = props.limits;
            info.limits.maxStorageBufferRange = std::min(info.limits.maxStorageBufferRange, binding_cap());
            info.max_allocation_bytes = maintenance3.maxMemoryAllocationSize;
            info.memory = physical.getMemoryProperties();
            info.subgroup_size = std::max(subgroups.subgroupSize, 1u);
            info.subgroup_arithmetic = (subgroups.supportedStages & vk::ShaderStageFlagBits::eCompute) &&
                                       (subgroups.supportedOperations & vk::SubgroupFeatureFlagBits::eArithmetic);
            info.compute_units = cores.count();
            info.timestamp_bits = compute->timestampValidBits;
            info.validation = instance.validation();
            found.push_back(Found{std::move(physical), std::move(info), uuid,
                                  std::string("vulkan:") + ids_text + std::to_string(index)});
        } catch (const vk::SystemError& error) {
            problems.push_back("Vulkan device \"" + std::string(basic.deviceName.data()) +
                               "\" is not listed: " + failure_text(error));
        }
    }

    // A device is named by its UUID, which stays across runs and reboots;
    // a driver that leaves it zero or repeats it gets vendor:device:index.
    std::multiset<std::string> uuids;
    for (const auto& device : found) uuids.insert(device.uuid);
    std::vector<Listed> listed;
    for (auto& device : found) {
        const bool usable = uuids.count(device.uuid) == 1 && device.uuid != std::string(32, '0');
        device.info.path = usable ? "vulkan:" + device.uuid : device.fallback_path;
        listed.push_back(Listed{std::move(device.physical), std::move(device.info)});
    }
    return listed;
}

// What discovery found, as plain data.
struct Listing {
    std::vector<DeviceInfo> devices;
    std::vector<std::string> problems;
    std::vector<std::string> validation_messages;  // the layer's, while the devices were listed
};

// The listing through `instance`, after `opening`, what opening it said.
// Never throws.
Listing listing_of(const std::shared_ptr<Instance>& instance, std::vector<std::string> opening) {
    Listing found;
    if (!instance) {
        found.problems = std::move(opening);
        return found;
    }
    try {
        std::vector<std::string> listing;
        auto devices = list_devices(*instance, listing);
        // A driver that the loader could not load, and then no device at
        // all, are one cause: one line.
        if (devices.empty() && opening.size() == 1 && listing.size() == 1 && opening[0].starts_with(kLoaderSaid) &&
            listing[0].ends_with(kNoDeviceListed)) {
            found.problems.push_back(listing[0] + "; the loader said: " + opening[0].substr(kLoaderSaid.size()));
        } else {
            found.problems = std::move(opening);
            found.problems.insert(found.problems.end(), listing.begin(), listing.end());
        }
        for (auto& device : devices) found.devices.push_back(std::move(device.info));
        found.validation_messages = validation_log().take();
        return found;
    } catch (...) {
        // A driver that throws out of vkEnumeratePhysicalDevices leaves the
        // loader's lock held: the instance stays, unused, to the end.
        instance->abandon();
        try {
            found.devices.clear();
            found.problems = std::move(opening);
            found.problems.push_back("Vulkan: listing the devices failed: " + failure_thrown() +
                                     ", so no Vulkan device is listed");
        } catch (...) {
        }
        return found;
    }
}

// The listing as bytes, for the trip from the child process that made it.
static_assert(std::is_trivially_copyable_v<DeviceFigures>);

std::string packed(const Listing& listing) {
    Packer packer;
    packer.put(std::uint64_t{listing.devices.size()});
    for (const auto& device : listing.devices) {
        packer.put_plain(static_cast<const DeviceFigures&>(device));
        packer.put(device.path);
        packer.put(device.description);
    }
    packer.put(listing.problems);
    packer.put(listing.validation_messages);
    return packer.take();
}

bool unpack(std::string_view bytes, Listing& listing) {
    Unpacker unpacker(bytes);
    return unpacker.get_each(listing.devices,
                             [&](DeviceInfo& device) {
                                 return unpacker.get_plain(static_cast<DeviceFigures&>(device)) &&
                                        unpacker.get(device.path) && unpacker.get(device.description);
                             }) &&
           unpacker.get(listing.problems) && unpacker.get(listing.validation_messages) && unpacker.done();
}

// Lavapipe lists its device in some 30 ms; a driver that takes this long
// has hung.
constexpr std::chrono::seconds kListingLimit{60};

// The instance that the devices in use share, opened at the first use of any
// of them, once: a failure, or a driver that threw through the loader, is
// final for the process.
struct UsedInstance {
    std::mutex mutex;
    bool opened = false;
    std::shared_ptr<Instance> instance;
    std::string failure;               // why there is none
    std::vector<VulkanDevice*> users;  // the devices that reached it; the runtime's list holds them to the end
};

// Never destroyed: a program's exit handler may reach a device after the
// static destructors ran, and is then told that the program is ending.
UsedInstance& used_instance() {
    static UsedInstance& used = *new UsedInstance;
    return used;
}

// The layers and drivers make their own statics as the instance is opened,
// after the devices were listed, so those would be destroyed before the
// devices, which still call them (the test layer's device table): every
// device in use lets go of its Vulkan objects, and the instance goes, at
// exit before them.
void close_at_exit() noexcept {
    auto& used = used_instance();
    const std::lock_guard lock(used.mutex);
    for (VulkanDevice* device : used.users) device->close();
    used.users.clear();
    used.instance.reset();
    used.failure = "the program is ending";
}

// A discovery problem, said again of one device.
std::string without_no_device_listed(std::string problem) {
    if (const auto at = problem.find(kNoDeviceListed); at != std::string::npos)
        problem.erase(at, kNoDeviceListed.size());
    return problem;
}

}  // namespace

std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems) {
    // Made before any device, so that they outlive them all at exit.
    validation_log();
    loader_log();
    used_instance();

    Listing listing;
    const SeparateRun run = list_separately(
        "vulkan",
        [] {
            std::vector<std::string> opening;
            auto instance = Instance::open(opening);
            std::string answer = packed(listing_of(instance, std::move(opening)));
            // The process ends at once: nothing of the driver's need be undone.
            if (instance) instance->abandon();
            return answer;
        },
        kListingLimit);
    if (!run.started) {
        // No process could be made: listed here, at this process's cost.
        std::vector<std::string> opening;
        auto instance = Instance::open(opening);
        listing = listing_of(instance, std::move(opening));
    } else if (!run.answered || !unpack(run.answer, listing)) {
        problems.push_back("Vulkan: the process that lists the devices " +
                           (run.answered ? std::string("sent an answer that could not be read") : run.failure) +
                           std::string(kNoDeviceListed));
        return {};
    }
    for (const auto& message : listing.validation_messages) validation_log().record(message.c_str());
    problems.insert(problems.end(), listing.problems.begin(), listing.problems.end());
    std::vector<std::shared_ptr<Device>> devices;
    for (auto& info : listing.devices) devices.push_back(std::make_shared<VulkanDevice>(std::move(info)));
    return devices;
}

FoundAgain find_again(VulkanDevice& user, const std::string& path) {
    const std::string cannot = "Vulkan device \"" + path + "\" could not be opened: ";
    auto& used = used_instance();
    const std::lock_guard lock(used.mutex);
    if (!used.opened) {
        used.opened = true;
        // What the loader says of other drivers was said when the devices
        // were listed.
        std::vector<std::string> said;
        used.instance = Instance::open(said);
        if (used.instance) std::atexit(close_at_exit);
        if (!used.instance) {
            for (const auto& problem : said)
                used.failure += (used.failure.empty() ? "" : "; ") + without_no_device_listed(problem);
            if (used.failure.empty()) used.failure = "the Vulkan loader or its driver no longer loads";
        }
    }
    if (!used.instance) throw runtime_exception(cannot + used.failure, kUnspecifiedFailure);
    std::vector<std::string> said;
    std::vector<Listed> listed;
    try {
        listed = list_devices(*used.instance, said);
    } catch (...) {
        // As in discovery: the loader may hold its lock, so it is called no more.
        used.instance->abandon();
        used.instance.reset();
        used.failure = "Vulkan: listing the devices failed: " + failure_thrown();
        throw runtime_exception(cannot + used.failure, kUnspecifiedFailure);
    }
    for (auto& device : listed) {
        if (device.info.path != path) continue;
        used.users.push_back(&user);
        return {used.instance, std::move(device.physical)};
    }
    std::string why = "its driver lists it no more";
    for (const auto& problem : said) why += "; " + problem;
    throw runtime_exception(cannot + why, kUnspecifiedFailure);
}

}  // namespace pelkar::detail::vulkan
