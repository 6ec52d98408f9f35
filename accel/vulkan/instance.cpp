#include "instance.hpp"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <pelkar/back_end/text.hpp>

#include "driver_files.hpp"
#include "errors.hpp"

namespace pelkar::detail::vulkan {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

VKAPI_ATTR VkBool32 VKAPI_CALL on_layer_message(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* log) {
    // Severity and type are filtered by the messenger itself.
    static_cast<MessageLog*>(log)->record(data->pMessage ? data->pMessage : "(no message)");
    return VK_FALSE;
}

// A driver whose own vkCreateInstance fails, or that lacks entry points, is
// only a warning to the Debian 12 loader (1.3.239), which goes on without it
// ("... Skipping ICD."), and on_creation_message keeps it. The loader's other
// warnings are notes, such as the layers that VK_INSTANCE_LAYERS adds.
// During vkCreateInstance and vkDestroyInstance: the loader's general
// messages tell of drivers it skipped, the layer's of misuse. Nothing here
// allocates: the loader calls it with its lock held.
VKAPI_ATTR VkBool32 VKAPI_CALL on_creation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT types,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* text = data->pMessage ? data->pMessage : "(no message)";
    if (types & (VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT))
        validation_log().record(text);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT || std::strstr(text, "Skipping ICD"))
        loader_log().record(text);
    return VK_FALSE;
}

vk::DebugUtilsMessengerCreateInfoEXT messenger_info() {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // General messages are the loader's chatter about drivers it skips.
    return vk::DebugUtilsMessengerCreateInfoEXT({}, Severity::eWarning | Severity::eError,
                                                Type::eValidation | Type::ePerformance, &on_layer_message,
                                                &validation_log());
}

vk::DebugUtilsMessengerCreateInfoEXT creation_messenger_info(ValidationMode validation) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    vk::DebugUtilsMessageTypeFlagsEXT types = Type::eGeneral;
    if (validation != ValidationMode::off) types |= Type::eValidation | Type::ePerformance;
    return vk::DebugUtilsMessengerCreateInfoEXT({}, Severity::eWarning | Severity::eError, types, &on_creation_message,
                                                nullptr);
}

bool has_layer(const vk::raii::Context& context, const char* name) {
    const auto layers = context.enumerateInstanceLayerProperties();
    return std::any_of(layers.begin(), layers.end(),
                       [&](const vk::LayerProperties& layer) { return std::strcmp(layer.layerName, name) == 0; });
}

// The loader's messages as one line of a problem.
std::string joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages) {
        if (!text.empty()) text += "; ";
        for (const char c : message) text += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return text;
}

// The Debian 12 loader (1.3.239) ends every vkCreateInstance that finds no
// driver with this message; alone, it means a machine without Vulkan drivers.
bool only_found_no_drivers(const std::vector<std::string>& messages) {
    return std::all_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find("Found no drivers") != std::string::npos;
    });
}

// The Debian 12 loader (1.3.239) goes on without a layer that
// VK_INSTANCE_LAYERS names and it cannot find, saying nothing of it: one line
// each, as for a driver file that gives no driver.
void check_instance_layers(const vk::raii::Context& context, std::vector<std::string>& problems) {
    const char* setting = std::getenv("VK_INSTANCE_LAYERS");
    if (!setting || getauxval(AT_SECURE) != 0) return;
    std::vector<vk::LayerProperties> layers;
    try {
        layers = context.enumerateInstanceLayerProperties();
    } catch (const vk::SystemError&) {
        return;  // vkCreateInstance then fails in its own words
    }
    const std::string_view names(setting);
    for (std::size_t start = 0; start <= names.size();) {
        const std::size_t end = std::min(names.find(':', start), names.size());
        const std::string name(names.substr(start, end - start));
        start = end + 1;
        if (name.empty() || std::any_of(layers.begin(), layers.end(), [&](const vk::LayerProperties& layer) {
                return name == layer.layerName.data();
            }))
            continue;
        problems.push_back("Vulkan: VK_INSTANCE_LAYERS names " + quoted(name) +
                           ", a layer the loader does not find, so the devices are listed without it");
    }
}

}  // namespace

void MessageLog::record(const char* message) noexcept {
    std::lock_guard lock(mutex_);
    try {
        messages_.emplace_back(message);
    } catch (...) {
        ++lost_;
    }
}

std::vector<std::string> MessageLog::take() {
    std::lock_guard lock(mutex_);
    auto messages = std::exchange(messages_, {});
    if (const auto lost = std::exchange(lost_, 0))
        messages.push_back(std::to_string(lost) + " more message(s) lost for want of memory");
    return messages;
}

// Never destroyed, as the device list is not (accel/accelerator.cpp).
MessageLog& validation_log() {
    static MessageLog& log = *new MessageLog;
    return log;
}

MessageLog& loader_log() {
    static MessageLog& log = *new MessageLog;
    return log;
}

void report_validation_messages() {
    auto messages = validation_log().take();
    if (messages.empty()) return;
    std::string text = "Vulkan validation reported " + std::to_string(messages.size()) + " message(s):";
    for (const auto& message : messages) text += "\n  " + message;
    throw runtime_exception(text, kUnspecifiedFailure);
}

ValidationMode requested_validation() {
    static const ValidationMode mode = [] {
        const char* value = std::getenv("PELKAR_VULKAN_VALIDATION");
        if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) return ValidationMode::off;
        if (std::strcmp(value, "gpu-assisted") == 0) return ValidationMode::gpu_assisted;
        return ValidationMode::synchronization;
    }();
    return mode;
}

std::string failure_thrown() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory (std::bad_alloc)";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

namespace {

// libvulkan.so.1, opened at run time so that the program starts without it,
// and never closed: a driver that fails by throwing through the loader's C
// frames (LLVM's static constructors inside lavapipe throw std::bad_alloc out
// of the loader's dlopen when memory runs short) leaves the loader's lock held,
// and closing the library runs its destructor, which waits on that lock.
void* loader_library() {
    static void* const handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

}  // namespace

std::shared_ptr<Instance> Instance::open(std::vector<std::string>& problems) {
    void* const library = loader_library();
    if (!library) return nullptr;  // a machine without Vulkan
    auto get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    if (!get_instance_proc_addr) {
        problems.push_back("Vulkan: libvulkan.so.1 has no vkGetInstanceProcAddr, so no Vulkan device is listed");
        return nullptr;
    }
    for (auto& problem : driver_file_problems()) problems.push_back(std::move(problem));
    // Constructed before any device so that they outlive them all at exit.
    validation_log();
    loader_log().take();

    try {
        vk::raii::Context probe(get_instance_proc_addr);
        // vkEnumerateInstanceVersion is missing from a Vulkan 1.0 loader.
        const std::uint32_t loader_version =
            probe.getDispatcher()->vkEnumerateInstanceVersion ? probe.enumerateInstanceVersion() : VK_API_VERSION_1_0;
        if (loader_version < VK_API_VERSION_1_1) return nullptr;
        check_instance_layers(probe, problems);
        // Nothing before vkCreateInstance loads a driver: the Debian 12
        // loader loads them all for vkEnumerateInstanceExtensionProperties
        // while it holds the lock that its destructor takes at exit, so a
        // driver that throws there hangs the process as it ends. Its own
        // VK_EXT_debug_utils is taken for granted and dropped if refused.
        auto validation = requested_validation();
        try {
            if (validation != ValidationMode::off && !has_layer(probe, kValidationLayer))
                validation = ValidationMode::off;
        } catch (const vk::SystemError&) {
            validation = ValidationMode::off;
        }
        if (validation != ValidationMode::off)
            // The loader unloads the layer with the instance, after which a
            // leak checker can no longer tell the layer's own leftovers from
            // ours; kept loaded to the end, they still carry its name.
            dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        const std::uint32_t api_version = std::min(loader_version, VK_API_VERSION_1_3);
        std::shared_ptr<Instance> instance;
        try {
            instance.reset(new Instance(get_instance_proc_addr, api_version, validation, true));
        } catch (const vk::SystemError& error) {
            // A loader older than 1.1.70 has no VK_EXT_debug_utils.
            if (validation != ValidationMode::off ||
                static_cast<vk::Result>(error.code().value()) != vk::Result::eErrorExtensionNotPresent)
                throw;
            loader_log().take();
            instance.reset(new Instance(get_instance_proc_addr, api_version, validation, false));
        }
        // The loader went on without the drivers it names.
        if (const auto said = loader_log().take(); !said.empty())
            problems.push_back(std::string(kLoaderSaid) + joined(said));
        return instance;
    } catch (const vk::SystemError& error) {
        const auto said = loader_log().take();
        const auto result = static_cast<vk::Result>(error.code().value());
        if (result == vk::Result::eErrorIncompatibleDriver && only_found_no_drivers(said)) return nullptr;
        // what() is "<call>: <result>", e.g. "vkCreateInstance: ErrorOutOfHostMemory".
        std::string problem = std::string("Vulkan: ") + error.what() + " (VkResult " +
                              std::to_string(error.code().value()) + "), so no Vulkan device is listed";
        if (!said.empty()) problem += "; the loader said: " + joined(said);
        problems.push_back(std::move(problem));
        return nullptr;
    } catch (...) {
        // Thrown by a driver through the loader, or by a message that found
        // no memory: no instance was made, so nothing of the loader's is
        // called again.
        problems.push_back("Vulkan: the drivers failed to start: " + failure_thrown() +
                           ", so no Vulkan device is listed");
        return nullptr;
    }
}

Instance::Instance(PFN_vkGetInstanceProcAddr get_instance_proc_addr, std::uint32_t api_version,
                   ValidationMode validation, bool loader_messages)
    : context_(get_instance_proc_addr), api_version_(api_version), validation_(validation), instance_(nullptr),
      messenger_(nullptr) {
    const vk::ApplicationInfo application("pelkar", 1, "pelkar", 1, api_version_);
    std::vector<const char*> layers;
    std::vector<const char*> extensions;
    // A messenger in the create info's chain hears the loader on the drivers
    // it skips and, with validation, the layer on instance creation and
    // destruction; the loader copies it, so it may be a local.
    auto creation_messages = creation_messenger_info(validation_);
    using Feature = vk::ValidationFeatureEnableEXT;
    std::vector<Feature> features{Feature::eSynchronizationValidation};
    if (validation_ == ValidationMode::gpu_assisted)
        features = {Feature::eGpuAssisted, Feature::eGpuAssistedReserveBindingSlot};
    vk::ValidationFeaturesEXT validation_features(features, {}, &creation_messages);

    vk::InstanceCreateInfo info({}, &application);
    if (validation_ != ValidationMode::off) {
        layers.push_back(kValidationLayer);
        extensions = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
        info.pNext = &validation_features;
    } else if (loader_messages) {
        extensions = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        info.pNext = &creation_messages;
    }
    info.setPEnabledLayerNames(layers).setPEnabledExtensionNames(extensions);
    instance_ = vk::raii::Instance(context_, info);
    if (validation_ != ValidationMode::off) messenger_ = vk::raii::DebugUtilsMessengerEXT(instance_, messenger_info());
}

Instance::~Instance() {
    if (abandoned_) {
        static_cast<void>(messenger_.release());
        static_cast<void>(instance_.release());
        return;
    }
    messenger_.clear();
    instance_.clear();
    if (validation_ == ValidationMode::off) return;
    // No caller is left to throw to: what the layer says now (leaked objects,
    // say) must still fail the test run that asked for validation.
    const auto messages = validation_log().take();
    if (messages.empty()) return;
    for (const auto& message : messages) std::fprintf(stderr, "Vulkan validation at exit: %s\n", message.c_str());
    std::abort();
}

}  // namespace pelkar::detail::vulkan
