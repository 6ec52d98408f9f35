// Discovery: every Vulkan physical device with a compute queue, described and
// named by a path that stays across runs.
#include "discovery.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <pelkar/back_end/text.hpp>
#include "errors.hpp"
#include "vulkan_device.hpp"

namespace pelkar::detail::vulkan {
namespace {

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

}  // namespace

// Works in two passes. The first queries each device and collects the results; the second assigns
// paths, because whether a UUID is unique is known only once all devices have been seen.
std::vector<std::shared_ptr<Device>> devices_of(const std::shared_ptr<Instance>& instance,
                                                std::vector<std::string>& problems) {
    struct Found {
        vk::raii::PhysicalDevice physical;
        DeviceInfo info;
        std::string uuid;
        std::string fallback_path;
    };
    std::vector<Found> found;

    std::vector<vk::raii::PhysicalDevice> physicals;
    try {
        physicals = vk::raii::PhysicalDevices(instance->handle());
    } catch (const vk::SystemError& error) {
        std::string problem = "Vulkan: " + failure_text(error);
        // The exception carries the raw VkResult as its code, so casting it back lets this one
        // result get a hint.
        if (static_cast<vk::Result>(error.code().value()) == vk::Result::eErrorInitializationFailed)
            problem += " (the loader's answer when no driver could start a device)";
        problem += kNoDeviceListed;
        problems.push_back(std::move(problem));
        return {};
    }
    // How many devices with the same vendor and device ID have been numbered so far.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
    for (auto& physical : physicals) {
        const vk::PhysicalDeviceProperties basic = physical.getProperties();
        // The lower of the two versions bounds what may be used: a 1.3 device under a 1.1 instance
        // counts as 1.1. Below 1.1 the device is passed over without a problem line, since the
        // properties query and the ID, maintenance3 and subgroup structures used below are core
        // only from 1.1.
        const std::uint32_t api = std::min(basic.apiVersion, instance->api_version());
        if (api < VK_API_VERSION_1_1) continue;

        const auto families = physical.getQueueFamilyProperties();
        // Takes the first family that can compute, whether or not it also does graphics; its
        // position becomes the queue family index in DeviceInfo.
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
            // The chain runs properties, ids, maintenance3, subgroups, then the core count
            // structures present, then driver if supported. All of them are locals that must
            // outlive the query, and none holds an answer before it.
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

            // Vendor 0x1a2b with device 0x3c gives "1a2b:003c:", and the first such device falls
            // back to "vulkan:1a2b:003c:0". Even two full 32-bit values need only 19 bytes with
            // the terminator.
            char ids_text[32];
            std::snprintf(ids_text, sizeof ids_text, "%04x:%04x:", props.vendorID, props.deviceID);
            // Yields 0 for the first of a model, 1 for the next, in enumeration order. A device
            // whose extension query threw never gets here and uses up no number.
            const int index = seen[{props.vendorID, props.deviceID}]++;

            const std::string uuid = hex(ids.deviceUUID.data(), ids.deviceUUID.size());
            const vk::PhysicalDeviceMemoryProperties memory = physical.getMemoryProperties();
            // The path stays empty until the second pass fills it in.
            DeviceInfo info{{},
                            std::move(description),
                            kind_of(props.deviceType),
                            static_cast<std::uint32_t>(compute - families.begin()),
                            props.limits,
                            maintenance3.maxMemoryAllocationSize,
                            memory};
            // A reported size of 0 is raised to 1, so the stored size is at least 1.
            info.subgroup_size = std::max(subgroups.subgroupSize, 1u);
            // Arithmetic must be supported as an operation and subgroups must work in compute
            // shaders; either one alone is not enough.
            info.subgroup_arithmetic = (subgroups.supportedStages & vk::ShaderStageFlagBits::eCompute) &&
                                       (subgroups.supportedOperations & vk::SubgroupFeatureFlagBits::eArithmetic);
            info.compute_units = cores.count();
            found.push_back(Found{std::move(physical), std::move(info), uuid,
                                  std::string("vulkan:") + ids_text + std::to_string(index)});
        } catch (const vk::SystemError& error) {
            // Uses the name from basic, read before the try block, because the properties queried
            // inside it are out of scope here.
            problems.push_back("Vulkan device \"" + std::string(basic.deviceName.data()) +
                               "\" is not listed: " + failure_text(error));
        }
    }

    // A device is named by its UUID, which stays across runs and reboots;
    // a driver that leaves it zero or repeats it gets vendor:device:index.
    std::multiset<std::string> uuids;
    // A multiset, so that repeats are counted: two devices sharing a UUID both see a count of 2
    // and both take their fallback path, rather than the first keeping the UUID.
    for (const auto& device : found) uuids.insert(device.uuid);
    std::vector<std::shared_ptr<Device>> devices;
    for (auto& device : found) {
        // The zero test is separate because a lone device with an all-zero UUID would pass the
        // count. The 32 digits are the 16 UUID bytes in hex.
        const bool usable = uuids.count(device.uuid) == 1 && device.uuid != std::string(32, '0');
        device.info.path = usable ? "vulkan:" + device.uuid : device.fallback_path;
        devices.push_back(std::make_shared<VulkanDevice>(instance, std::move(device.physical), std::move(device.info)));
    }
    return devices;
}

// Keeps the lines from opening the instance apart from those of listing its devices, so that the
// two can be compared and merged before they reach the caller's list.
std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems) {
    std::vector<std::string> opening;
    auto instance = Instance::open(opening);
    const auto keep_opening = [&] { problems.insert(problems.end(), opening.begin(), opening.end()); };
    // The comma operator records the opening lines first, then yields the empty result.
    if (!instance) return keep_opening(), std::vector<std::shared_ptr<Device>>{};
    try {
        std::vector<std::string> listing;
        auto devices = devices_of(instance, listing);
        // A driver that the loader could not load, and then no device at
        // all, are one cause: one line.
        if (devices.empty() && opening.size() == 1 && listing.size() == 1 && opening[0].starts_with(kLoaderSaid) &&
            listing[0].ends_with(kNoDeviceListed)) {
            // Cuts the prefix off the loader's line, as the joined sentence introduces it anew.
            // The early return skips keep_opening, which would report the same cause twice.
            problems.push_back(listing[0] + "; the loader said: " + opening[0].substr(kLoaderSaid.size()));
            return devices;
        }
        keep_opening();
        problems.insert(problems.end(), listing.begin(), listing.end());
        return devices;
    } catch (...) {
        // Reached by what devices_of does not turn into a problem line itself, such as an
        // exception that is no vk::SystemError. Lines already gathered in listing are gone with
        // the try block; those in opening survive because it is declared outside.
        keep_opening();
        // A driver that throws out of vkEnumeratePhysicalDevices leaves the
        // loader's lock held: the instance stays, unused, to the end.
        instance->abandon();
        problems.push_back("Vulkan: listing the devices failed: " + failure_thrown() +
                           ", so no Vulkan device is listed");
        return {};
    }
}

}  // namespace pelkar::detail::vulkan
