#include "accel/vulkan/instance.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accel/vulkan/errors.hpp"

namespace pelkar::detail::vulkan {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

VKAPI_ATTR VkBool32 VKAPI_CALL on_layer_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                 VkDebugUtilsMessageTypeFlagsEXT,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                 void* log) {
    // Severity and type are filtered by the messenger itself.
    static_cast<ValidationLog*>(log)->record(data->pMessage ? data->pMessage : "(no message)");
    return VK_FALSE;
}

vk::DebugUtilsMessengerCreateInfoEXT messenger_info() {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // General messages are the loader's chatter about drivers it skips.
    return vk::DebugUtilsMessengerCreateInfoEXT(
        {}, Severity::eWarning | Severity::eError, Type::eValidation | Type::ePerformance,
        &on_layer_message, &validation_log());
}

bool has_layer(const vk::raii::Context& context, const char* name) {
    const auto layers = context.enumerateInstanceLayerProperties();
    return std::any_of(layers.begin(), layers.end(),
                       [&](const vk::LayerProperties& layer) { return std::strcmp(layer.layerName, name) == 0; });
}

}  // namespace

void ValidationLog::record(std::string message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

std::vector<std::string> ValidationLog::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
}

ValidationLog& validation_log() {
    static ValidationLog log;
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
        if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0)
            return ValidationMode::off;
        if (std::strcmp(value, "gpu-assisted") == 0) return ValidationMode::gpu_assisted;
        return ValidationMode::synchronization;
    }();
    return mode;
}

LoaderLibrary::~LoaderLibrary() {
    if (handle_) dlclose(handle_);
}

std::shared_ptr<Instance> Instance::open() {
    LoaderLibrary library(dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL));
    if (!library.handle()) return nullptr;
    auto get_instance_proc_addr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library.handle(), "vkGetInstanceProcAddr"));
    if (!get_instance_proc_addr) return nullptr;
    // Constructed before any device so that it outlives them all at exit.
    validation_log();

    try {
        vk::raii::Context probe(get_instance_proc_addr);
        // vkEnumerateInstanceVersion is missing from a Vulkan 1.0 loader.
        const std::uint32_t loader_version =
            probe.getDispatcher()->vkEnumerateInstanceVersion ? probe.enumerateInstanceVersion()
                                                              : VK_API_VERSION_1_0;
        if (loader_version < VK_API_VERSION_1_1) return nullptr;
        auto validation = requested_validation();
        if (validation != ValidationMode::off && !has_layer(probe, kValidationLayer))
            validation = ValidationMode::off;
        if (validation != ValidationMode::off)
            // The loader unloads the layer with the instance, after which a
            // leak checker can no longer tell the layer's own leftovers from
            // ours; kept loaded to the end, they still carry its name.
            dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        return std::shared_ptr<Instance>(new Instance(std::move(library), get_instance_proc_addr,
                                                      std::min(loader_version, VK_API_VERSION_1_3),
                                                      validation));
    } catch (const vk::IncompatibleDriverError&) {
        return nullptr;  // a loader without a driver
    } catch (const vk::InitializationFailedError&) {
        return nullptr;
    } catch (const vk::SystemError& error) {
        throw_translated(error);
    }
}

Instance::Instance(LoaderLibrary library, PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                   std::uint32_t api_version, ValidationMode validation)
    : library_(std::move(library)), context_(get_instance_proc_addr), api_version_(api_version),
      validation_(validation), instance_(nullptr), messenger_(nullptr) {
    const vk::ApplicationInfo application("pelkar", 1, "pelkar", 1, api_version_);
    if (validation_ == ValidationMode::off) {
        instance_ = vk::raii::Instance(context_, vk::InstanceCreateInfo({}, &application));
        return;
    }

    // The layer also watches instance creation and destruction through a
    // messenger in the create info's chain.
    using Feature = vk::ValidationFeatureEnableEXT;
    std::vector<Feature> features{Feature::eSynchronizationValidation};
    if (validation_ == ValidationMode::gpu_assisted)
        features = {Feature::eGpuAssisted, Feature::eGpuAssistedReserveBindingSlot};
    const std::array<const char*, 1> layers{kValidationLayer};
    const std::array<const char*, 2> extensions{VK_EXT_DEBUG_UTILS_EXTENSION_NAME,
                                                VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
    const vk::StructureChain<vk::InstanceCreateInfo, vk::ValidationFeaturesEXT, vk::DebugUtilsMessengerCreateInfoEXT>
        chain(vk::InstanceCreateInfo({}, &application, layers, extensions), vk::ValidationFeaturesEXT(features, {}),
              messenger_info());
    instance_ = vk::raii::Instance(context_, chain.get<vk::InstanceCreateInfo>());
    messenger_ = vk::raii::DebugUtilsMessengerEXT(instance_, messenger_info());
}

Instance::~Instance() {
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
