// The layer's entry, its instance-level functions and the process's fault
// counts.

#include "layer.hpp"
#include "shader_features.hpp"
#include "subgroups.hpp"
#include "timestamps.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelkar_profile_layer {
namespace {

// Sits between the Vulkan loader and the layers below it, so that a physical device can be
// reported with a chosen profile's limits and chosen calls can be made to fail. Creating an
// instance picks the profile and the fault plan from the environment, then stores the next layer's
// entry points in the dispatch table below. Physical devices are registered as they are enumerated
// or first asked about, each with its view of the profile. The query wrappers find that view
// through the shared maps, and most of them let the next layer answer before overwriting the parts
// the profile governs. Applications reach the wrappers through the name lookup near the end, which
// the loader receives when it negotiates the interface.
struct InstanceTable {
    PFN_vkGetInstanceProcAddr GetInstanceProcAddr;
    PFN_vkDestroyInstance DestroyInstance;
    PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices;
    PFN_vkEnumeratePhysicalDeviceGroups EnumeratePhysicalDeviceGroups;
    PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties;
    PFN_vkGetPhysicalDeviceProperties2 GetPhysicalDeviceProperties2;
    PFN_vkGetPhysicalDeviceFeatures GetPhysicalDeviceFeatures;
    PFN_vkGetPhysicalDeviceFeatures2 GetPhysicalDeviceFeatures2;
    PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties2 GetPhysicalDeviceMemoryProperties2;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties2 GetPhysicalDeviceQueueFamilyProperties2;
};

// What the layer keeps for one instance, from its creation until it is destroyed. The map owns it
// through a unique_ptr, so its address stays the same and physical device entries can point to it.
struct InstanceData {
    VkInstance handle;
    InstanceTable next;
    // Null when no profile was asked for; devices are then registered without a view and their
    // answers pass through unchanged.
    const Profile* profile;
    // The version the application asked for, not the one the device supports. It decides whether
    // the version 1.1 property query may be made while a device is registered.
    std::uint32_t api_version;
};

struct PhysicalDeviceData {
    // Borrowed from the instances map, so entries holding it must be erased together with the
    // instance.
    InstanceData* instance;
    // Empty when the instance has no profile or when no view could be made for this device; the
    // wrappers then leave the driver's answer as it is.
    std::optional<ProfileView> view;
};

// Guards the maps; the objects they own are left alone by other threads
// while the application keeps to Vulkan's rules on destruction.
std::mutex registry_mutex;
// Keyed by dispatch_key and not by the handle, so that a physical device can lead to its instance
// as well.
std::unordered_map<void*, std::unique_ptr<InstanceData>> instances;
// Callers hold pointers to these values after the lock is released. An unordered_map keeps its
// elements in place when it rehashes, so registering further devices does not invalidate them; a
// container that moves its elements would.
std::unordered_map<VkPhysicalDevice, PhysicalDeviceData> physical_devices;

// Takes an instance or one of its physical devices, since the search goes by dispatch key. The
// lock covers the search alone, and the pointer returned stays valid until DestroyInstance erases
// the entry.
InstanceData* find_instance(const void* dispatchable) {
    const std::lock_guard lock(registry_mutex);
    const auto found = instances.find(dispatch_key(dispatchable));
    return found == instances.end() ? nullptr : found->second.get();
}

PhysicalDeviceData* find_physical_device(VkPhysicalDevice physical_device) {
    const std::lock_guard lock(registry_mutex);
    const auto found = physical_devices.find(physical_device);
    return found == physical_devices.end() ? nullptr : &found->second;
}

// Counts per process: the same plan goes on counting across instances, a
// changed plan starts from zero.
class FaultCounts {
public:
    // Compares the plan's text, not the parsed plan, so two spellings of the same plan count as a
    // change and reset the counts.
    void install(std::string_view text, FaultPlan plan) {
        const std::lock_guard lock(mutex_);
        // The flag tells the first install from a repeat. The stored text starts out empty, so an
        // unset variable would otherwise match it before any plan had been stored.
        if (installed_ && text == text_) return;
        installed_ = true;
        // Copied into a string because the view passed in points into the process environment,
        // which may change before the next instance is created.
        text_ = text;
        plan_ = std::move(plan);
        calls_ = {};
    }

    // Counting and testing happen under one lock, so two threads cannot both take the same call
    // number.
    bool fires(Call call) {
        const std::lock_guard lock(mutex_);
        // Numbers start at 1, and a call is counted whether or not it fails: after two calls that
        // pass, the next is tested as number 3.
        const std::uint64_t number = ++calls_[static_cast<std::size_t>(call)];
        if (!plan_.fires(call, number)) return false;
        // The name is a string_view and need not end in a null, so its length is passed as the
        // precision, which printf expects as an int.
        report("injected fault: %.*s call %llu returns %s", static_cast<int>(function_name(call).size()),
               function_name(call).data(), static_cast<unsigned long long>(number), result_name(fault_result(call)));
        return true;
    }

private:
    static const char* result_name(VkResult result) {
        switch (result) {
        case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
        default: return "an error";
        }
    }

    std::mutex mutex_;
    bool installed_ = false;
    std::string text_;
    FaultPlan plan_;
    std::array<std::uint64_t, kCallCount> calls_{};
};

FaultCounts& fault_counts() {
    // Built on first use, which C++ makes thread-safe, and kept until the process ends. That is
    // how the counts outlive a single instance.
    static FaultCounts counts;
    return counts;
}

// An unset variable and an empty one give the same result. The view points into the environment's
// own storage and holds only until that variable is changed.
std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Looks a function up in the layers below, first by its core name and then by the alias if there
// is one. An instance that has a function only through its extension may answer just to the KHR
// name. The result is null when neither is known.
template <typename Function>
Function next_function(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name,
                       const char* alias = nullptr) {
    PFN_vkVoidFunction function = get(instance, name);
    if (!function && alias) function = get(instance, alias);
    return reinterpret_cast<Function>(function);
}

// Works out a device's view once and stores it. The lock is dropped while the layers below are
// queried, so two threads may both do the work for the same device; the emplace at the end keeps
// the first entry and discards the second, and pointers already handed out stay good.
void register_physical_device(InstanceData* instance, VkPhysicalDevice physical_device) {
    {
        const std::lock_guard lock(registry_mutex);
        if (physical_devices.count(physical_device)) return;
    }
    PhysicalDeviceData data{instance, std::nullopt};
    if (instance->profile) {
        VkPhysicalDeviceProperties properties;
        VkPhysicalDeviceMemoryProperties memory;
        instance->next.GetPhysicalDeviceProperties(physical_device, &properties);
        instance->next.GetPhysicalDeviceMemoryProperties(physical_device, &memory);
        // A Vulkan 1.0 instance may not ask for the largest allocation.
        std::optional<VkDeviceSize> max_allocation;
        // Both versions count: with a 1.1 instance and a 1.0 device the limit stays unset, and
        // make_view has to do without it.
        if (instance->api_version >= VK_API_VERSION_1_1 && properties.apiVersion >= VK_API_VERSION_1_1 &&
            instance->next.GetPhysicalDeviceProperties2) {
            VkPhysicalDeviceMaintenance3Properties maintenance3{};
            maintenance3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
            VkPhysicalDeviceProperties2 properties2{};
            properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            // The limit comes back through the chained struct, so it has to be linked in before
            // the call.
            properties2.pNext = &maintenance3;
            instance->next.GetPhysicalDeviceProperties2(physical_device, &properties2);
            max_allocation = maintenance3.maxMemoryAllocationSize;
        }
        data.view = make_view(*instance->profile, properties, memory, max_allocation);
        // A failed view does not stop registration. The entry is stored without one, so the
        // message appears when the device is registered and not at each query.
        if (!data.view)
            report(
                "%s has no host-visible coherent memory for the profile \"%.*s\" to stand on; it is reported as it is",
                properties.deviceName, static_cast<int>(instance->profile->key.size()), instance->profile->key.data());
    }
    const std::lock_guard lock(registry_mutex);
    physical_devices.emplace(physical_device, std::move(data));
}

// A physical device the layer has not seen enumerated shares its instance's
// dispatch table pointer, as the loader hands them out.
PhysicalDeviceData* physical_device_data(VkPhysicalDevice physical_device) {
    if (PhysicalDeviceData* data = find_physical_device(physical_device)) return data;
    // Works for a handle that did not come through this layer's enumeration, because the dispatch
    // key alone identifies the instance.
    InstanceData* instance = find_instance(physical_device);
    if (!instance) return nullptr;
    register_physical_device(instance, physical_device);
    // Searched again instead of using the data just built, since another thread's entry may be the
    // one that was kept.
    return find_physical_device(physical_device);
}

// Gives a wrapper both things it needs from one lookup: the device's entry through the reference,
// for calling down, and the view as the result, null when nothing is to be changed.
const ProfileView* view_of(VkPhysicalDevice physical_device, PhysicalDeviceData*& data) {
    data = physical_device_data(physical_device);
    return data && data->view ? &*data->view : nullptr;
}

// --- Instance-level functions ------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    // Read at each instance, so that one process can try several set-ups.
    const std::string_view profile_key = environment("PELKAR_DEVICE_PROFILE");
    const Profile* profile = nullptr;
    // The search runs only for a non-empty key, so leaving the variable unset means no profile,
    // while a misspelt key fails the creation instead of quietly running without one.
    if (!profile_key.empty() && !(profile = find_profile(profile_key))) {
        report("PELKAR_DEVICE_PROFILE=\"%.*s\" names no profile; the profiles are %s",
               static_cast<int>(profile_key.size()), profile_key.data(), profile_keys().c_str());
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const std::string_view fault_text = environment("PELKAR_DEVICE_PROFILE_FAULTS");
    std::string error;
    auto plan = parse_faults(fault_text, error);
    if (!plan) {
        report("PELKAR_DEVICE_PROFILE_FAULTS=\"%.*s\": %s", static_cast<int>(fault_text.size()), fault_text.data(),
               error.c_str());
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Must come before the check below, so that this very creation is counted under the plan just
    // read. With the same text as last time the counts carry on, and a second vkCreateInstance is
    // call number 2.
    fault_counts().install(fault_text, std::move(*plan));
    // Fails before anything is passed down, so there is no instance below to clean up.
    if (fault_fires(Call::instance)) return fault_result(Call::instance);

    // The loader puts its link into the application's pNext chain. Other structs may come first,
    // and the loader uses the same sType for other purposes, so both fields are tested. The
    // function field is read only once the sType has matched; until then only the header common to
    // chained structs is relied on.
    auto* chain = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(info->pNext));
    while (chain &&
           !(chain->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && chain->function == VK_LAYER_LINK_INFO))
        chain = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(chain->pNext));
    if (!chain || !chain->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr next_get = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // No instance exists yet, so this one is looked up with a null handle, as Vulkan requires for
    // global functions.
    const auto next_create = next_function<PFN_vkCreateInstance>(next_get, VK_NULL_HANDLE, "vkCreateInstance");
    if (!next_create) return VK_ERROR_INITIALIZATION_FAILED;
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;  // the next layer finds its own link
    const VkResult result = next_create(info, allocator, instance);
    // Nothing has been stored yet, so a failure below needs no undoing here.
    if (result != VK_SUCCESS) return result;

    auto data = std::make_unique<InstanceData>();
    data->handle = *instance;
    data->profile = profile;
    // Vulkan treats a missing application info and a version of 0 as 1.0. Storing 1.0 here keeps
    // the 1.1 property query from being made for such an instance.
    data->api_version = info->pApplicationInfo && info->pApplicationInfo->apiVersion
                            ? info->pApplicationInfo->apiVersion
                            : VK_API_VERSION_1_0;
    InstanceTable& next = data->next;
    // The table can be filled only now, because the lookups need the instance that was just
    // created. Entries with a KHR alias may still be null when the instance has neither form.
    next.GetInstanceProcAddr = next_get;
    next.DestroyInstance = next_function<PFN_vkDestroyInstance>(next_get, *instance, "vkDestroyInstance");
    next.EnumeratePhysicalDevices =
        next_function<PFN_vkEnumeratePhysicalDevices>(next_get, *instance, "vkEnumeratePhysicalDevices");
    next.EnumeratePhysicalDeviceGroups = next_function<PFN_vkEnumeratePhysicalDeviceGroups>(
        next_get, *instance, "vkEnumeratePhysicalDeviceGroups", "vkEnumeratePhysicalDeviceGroupsKHR");
    next.GetPhysicalDeviceProperties =
        next_function<PFN_vkGetPhysicalDeviceProperties>(next_get, *instance, "vkGetPhysicalDeviceProperties");
    next.GetPhysicalDeviceProperties2 = next_function<PFN_vkGetPhysicalDeviceProperties2>(
        next_get, *instance, "vkGetPhysicalDeviceProperties2", "vkGetPhysicalDeviceProperties2KHR");
    next.GetPhysicalDeviceFeatures =
        next_function<PFN_vkGetPhysicalDeviceFeatures>(next_get, *instance, "vkGetPhysicalDeviceFeatures");
    next.GetPhysicalDeviceFeatures2 = next_function<PFN_vkGetPhysicalDeviceFeatures2>(
        next_get, *instance, "vkGetPhysicalDeviceFeatures2", "vkGetPhysicalDeviceFeatures2KHR");
    next.GetPhysicalDeviceMemoryProperties = next_function<PFN_vkGetPhysicalDeviceMemoryProperties>(
        next_get, *instance, "vkGetPhysicalDeviceMemoryProperties");
    next.GetPhysicalDeviceMemoryProperties2 = next_function<PFN_vkGetPhysicalDeviceMemoryProperties2>(
        next_get, *instance, "vkGetPhysicalDeviceMemoryProperties2", "vkGetPhysicalDeviceMemoryProperties2KHR");
    next.GetPhysicalDeviceQueueFamilyProperties = next_function<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        next_get, *instance, "vkGetPhysicalDeviceQueueFamilyProperties");
    next.GetPhysicalDeviceQueueFamilyProperties2 =
        next_function<PFN_vkGetPhysicalDeviceQueueFamilyProperties2>(next_get, *instance,
                                                                     "vkGetPhysicalDeviceQueueFamilyProperties2",
                                                                     "vkGetPhysicalDeviceQueueFamilyProperties2KHR");
    const std::lock_guard lock(registry_mutex);
    instances[dispatch_key(*instance)] = std::move(data);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
    if (!instance) return;
    void* const key = dispatch_key(instance);  // the instance's memory is gone once it is destroyed
    InstanceData* data = find_instance(instance);
    if (!data) return;
    data->next.DestroyInstance(instance, allocator);
    const std::lock_guard lock(registry_mutex);
    // Entries go together with their instance because they point to it. If a later instance were
    // given the same device handle, a leftover entry would make registration return early and keep
    // the old pointer.
    std::erase_if(physical_devices, [&](const auto& entry) { return entry.second.instance == data; });
    instances.erase(key);
}

VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance instance, std::uint32_t* count,
                                                        VkPhysicalDevice* devices) {
    InstanceData* data = find_instance(instance);
    // The count query and the fetch are separate calls here, so the usual pair uses up two
    // numbers: a fault on call 2 hits the fetch of the first pair.
    if (fault_fires(Call::enumerate)) return fault_result(Call::enumerate);
    const VkResult result = data->next.EnumeratePhysicalDevices(instance, count, devices);
    // With a null array only the count was asked for and there are no handles to register. On
    // VK_INCOMPLETE the count holds the number of handles written, so the loop stays within what
    // was filled.
    if (devices && (result == VK_SUCCESS || result == VK_INCOMPLETE))
        for (std::uint32_t i = 0; i < *count; ++i) register_physical_device(data, devices[i]);
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDeviceGroups(VkInstance instance, std::uint32_t* count,
                                                             VkPhysicalDeviceGroupProperties* groups) {
    InstanceData* data = find_instance(instance);
    const VkResult result = data->next.EnumeratePhysicalDeviceGroups(instance, count, groups);
    // Groups are another way to obtain device handles, so their members are registered too. A
    // device already known from plain enumeration is skipped by the registration itself.
    if (groups && (result == VK_SUCCESS || result == VK_INCOMPLETE))
        for (std::uint32_t i = 0; i < *count; ++i)
            for (std::uint32_t j = 0; j < groups[i].physicalDeviceCount; ++j)
                register_physical_device(data, groups[i].physicalDevices[j]);
    return result;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice physical_device,
                                                       VkPhysicalDeviceProperties* properties) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    data->instance->next.GetPhysicalDeviceProperties(physical_device, properties);
    // Applied after the call down, which fills the whole struct and would otherwise overwrite the
    // profile's values.
    if (view) apply(*view, *properties);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice physical_device,
                                                        VkPhysicalDeviceProperties2* properties) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    data->instance->next.GetPhysicalDeviceProperties2(physical_device, properties);
    if (!view) return;
    apply(*view, properties->properties);
    // The application may have chained further property structs that repeat or extend the limits.
    // They are adjusted as well, so that both ways of asking agree with the profile.
    apply_to_chain(*view, properties->pNext);
    apply_subgroups(subgroups_of(view->profile->key), properties->pNext);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures(VkPhysicalDevice physical_device,
                                                     VkPhysicalDeviceFeatures* features) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    data->instance->next.GetPhysicalDeviceFeatures(physical_device, features);
    if (view) apply_shader_features(shader_features_of(view->profile->key), *features);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice physical_device,
                                                      VkPhysicalDeviceFeatures2* features) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    data->instance->next.GetPhysicalDeviceFeatures2(physical_device, features);
    // Only the core features are adjusted here; structs chained through pNext stay as the layers
    // below filled them.
    if (view) apply_shader_features(shader_features_of(view->profile->key), features->features);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties(VkPhysicalDevice physical_device,
                                                             VkPhysicalDeviceMemoryProperties* memory) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    // The view holds a complete set of memory heaps and types, so the layers below need not be
    // asked.
    if (view)
        *memory = view->memory;
    else
        data->instance->next.GetPhysicalDeviceMemoryProperties(physical_device, memory);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties2(VkPhysicalDevice physical_device,
                                                              VkPhysicalDeviceMemoryProperties2* memory) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    // Unlike the older query, this one is passed down even with a view, since chained structs
    // still need filling. The core part is then replaced as a whole.
    data->instance->next.GetPhysicalDeviceMemoryProperties2(physical_device, memory);
    if (view) memory->memoryProperties = view->memory;
}

// A queue that keeps timestamps keeps them in the profile's bits.
void apply_timestamp_bits(const ProfileView& view, VkQueueFamilyProperties& family) {
    // Zero bits means the queue has no timestamps, and that is kept. Otherwise the smaller number
    // wins, so a profile can narrow the range but not widen it: with a 36-bit profile, 64 becomes
    // 36 and 32 stays 32.
    if (family.timestampValidBits > 0)
        family.timestampValidBits = std::min(family.timestampValidBits, timestamp_clock(*view.profile).valid_bits);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice physical_device,
                                                                  std::uint32_t* count,
                                                                  VkQueueFamilyProperties* families) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    data->instance->next.GetPhysicalDeviceQueueFamilyProperties(physical_device, count, families);
    // A null array is the count query, which leaves nothing to adjust. Otherwise the count has
    // been updated to the number of families written.
    if (view && families)
        for (std::uint32_t i = 0; i < *count; ++i) apply_timestamp_bits(*view, families[i]);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice physical_device,
                                                                   std::uint32_t* count,
                                                                   VkQueueFamilyProperties2* families) {
    PhysicalDeviceData* data;
    const ProfileView* view = view_of(physical_device, data);
    data->instance->next.GetPhysicalDeviceQueueFamilyProperties2(physical_device, count, families);
    if (view && families)
        for (std::uint32_t i = 0; i < *count; ++i) apply_timestamp_bits(*view, families[i].queueFamilyProperties);
}

// Declared ahead because the table below holds its address while its body searches that table.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name);

// Pairs a Vulkan name with the wrapper that answers for it. The pointer has lost its real type, so
// the caller must cast it back to the one that belongs to the name.
struct Intercept {
    std::string_view name;
    PFN_vkVoidFunction function;
};

#define PELKAR_INTERCEPT(name, function) \
    { name, reinterpret_cast<PFN_vkVoidFunction>(&function) }
// A core name and its KHR form share one wrapper, which works because the next pointer was also
// looked up under both names. The size is written out: an extra entry fails to compile unless it
// is raised, and too large a size would leave entries with empty names.
const std::array<Intercept, 20> kInstanceIntercepts{{
    PELKAR_INTERCEPT("vkDestroyInstance", DestroyInstance),
    PELKAR_INTERCEPT("vkEnumeratePhysicalDevices", EnumeratePhysicalDevices),
    PELKAR_INTERCEPT("vkEnumeratePhysicalDeviceGroups", EnumeratePhysicalDeviceGroups),
    PELKAR_INTERCEPT("vkEnumeratePhysicalDeviceGroupsKHR", EnumeratePhysicalDeviceGroups),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceProperties", GetPhysicalDeviceProperties),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceProperties2", GetPhysicalDeviceProperties2),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceProperties2KHR", GetPhysicalDeviceProperties2),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceFeatures", GetPhysicalDeviceFeatures),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceFeatures2", GetPhysicalDeviceFeatures2),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceFeatures2KHR", GetPhysicalDeviceFeatures2),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceMemoryProperties", GetPhysicalDeviceMemoryProperties),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceMemoryProperties2", GetPhysicalDeviceMemoryProperties2),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceMemoryProperties2KHR", GetPhysicalDeviceMemoryProperties2),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceQueueFamilyProperties", GetPhysicalDeviceQueueFamilyProperties),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceQueueFamilyProperties2", GetPhysicalDeviceQueueFamilyProperties2),
    PELKAR_INTERCEPT("vkGetPhysicalDeviceQueueFamilyProperties2KHR", GetPhysicalDeviceQueueFamilyProperties2),
    PELKAR_INTERCEPT("vkCreateDevice", CreateDevice),
    PELKAR_INTERCEPT("vkGetInstanceProcAddr", GetInstanceProcAddr),
    PELKAR_INTERCEPT("vkGetDeviceProcAddr", GetDeviceProcAddr),
    PELKAR_INTERCEPT("vkCreateInstance", CreateInstance),
}};
#undef PELKAR_INTERCEPT

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
    const std::string_view wanted(name);
    // These two are answered before the instance is looked at, because they may be asked for with
    // a null handle.
    if (wanted == "vkGetInstanceProcAddr") return reinterpret_cast<PFN_vkVoidFunction>(&GetInstanceProcAddr);
    if (wanted == "vkCreateInstance") return reinterpret_cast<PFN_vkVoidFunction>(&CreateInstance);
    if (!instance) return nullptr;  // the loader answers the other global functions from the manifest
    InstanceData* data = find_instance(instance);
    if (!data) return nullptr;
    // Asked even for names the layer wraps, since the answer decides whether the name is offered
    // at all.
    const PFN_vkVoidFunction next = data->next.GetInstanceProcAddr(instance, name);
    // Only what the layers below have: an application must not see a
    // function the device lacks.
    if (!next) return nullptr;
    for (const Intercept& intercept : kInstanceIntercepts)
        if (intercept.name == wanted) return intercept.function;
    // Vulkan lets device functions be fetched through the instance too, so the device wrappers are
    // offered here; otherwise calls fetched this way would bypass them.
    if (const PFN_vkVoidFunction own = device_intercept(wanted)) return own;
    return next;
}

}  // namespace

// Formats like printf, so the arguments must match the format. A message longer than 1023
// characters is cut off, and the line is written with one call after it has been put together.
void report(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s: %s\n", kLayerName, line);
}

// Asking counts as a call, so a wrapper should ask once for each call it handles.
bool fault_fires(Call call) { return fault_counts().fires(call); }

// Goes through the same lookup as the queries, so a device not yet registered is registered here.
// The result is empty only when its instance is unknown to the layer.
std::optional<PhysicalDeviceInfo> physical_device_info(VkPhysicalDevice physical_device) {
    const PhysicalDeviceData* data = physical_device_data(physical_device);
    if (!data) return std::nullopt;
    return PhysicalDeviceInfo{data->instance->handle, data->instance->next.GetInstanceProcAddr, data->view};
}

}  // namespace pelkar_profile_layer

// The loader finds this function by its symbol name, which is why it has C linkage and default
// visibility.
extern "C" __attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* interface) {
    // Version 2 is the first in which the loader hands the layer its
    // vkGetInstanceProcAddr; the loader of Debian 12 offers it too.
    if (!interface || interface->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT ||
        interface->loaderLayerInterfaceVersion < 2)
        return VK_ERROR_INITIALIZATION_FAILED;
    // Settles on version 2 whatever higher version is offered: a loader that offers 5 is answered
    // with 2.
    interface->loaderLayerInterfaceVersion = 2;
    interface->pfnGetInstanceProcAddr = &pelkar_profile_layer::GetInstanceProcAddr;
    interface->pfnGetDeviceProcAddr = &pelkar_profile_layer::GetDeviceProcAddr;
    // This lookup is optional in the interface; null tells the loader that the layer has none.
    interface->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
