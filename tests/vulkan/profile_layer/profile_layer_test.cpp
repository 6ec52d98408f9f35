// VK_LAYER_PELKAR_device_profile on lavapipe, through plain Vulkan calls:
// what each profile reports, how the layer holds an application to it, the
// injected faults, and where the loader puts the layer.

#include <gtest/gtest.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Must be the same text as kLayerName in layer.hpp: has_layer() compares whole names, and
// create_instance() throws before it makes an instance when the loader lists no layer by this
// name.
constexpr const char* kLayer = "VK_LAYER_PELKAR_device_profile";
// The meta-layer that LayerOrderTest names in VK_INSTANCE_LAYERS; with it, the validation layer is
// expected to sit above the profile layer and so to see the profile's limits.
constexpr const char* kValidatedLayer = "VK_LAYER_PELKAR_device_profile_validated";
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
// The shift starts from a VkDeviceSize, so multiples of it are worked out in 64 bits, as heap
// sizes need.
constexpr VkDeviceSize kMiB = VkDeviceSize{1} << 20;
// Each buffer that make_buffer() creates gets all three usages, so a test can use it as either end
// of a copy or put it in a storage descriptor without saying so beforehand.
constexpr VkBufferUsageFlags kUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// Covers the results that the tests expect. Another one still fails a comparison or throws in
// check(), but the exception then reads "another VkResult" with no number, so a result that a new
// test expects belongs in this list.
const char* result_name(VkResult result) {
    switch (result) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_VALIDATION_FAILED_EXT: return "VK_ERROR_VALIDATION_FAILED_EXT";
    default: return "another VkResult";
    }
}

}  // namespace

// Stands outside the unnamed namespace because GoogleTest finds PrintTo() through the namespace of
// its argument, and VkResult is a global type. The number after the name tells apart the results
// that result_name() does not list, as in "VK_ERROR_DEVICE_LOST (-4)".
void PrintTo(VkResult result, std::ostream* out) { *out << result_name(result) << " (" << int(result) << ")"; }

namespace {

// A Vulkan structure of the given type, all else zero.
template <typename Structure>
Structure zeroed(VkStructureType type) {
    // The empty braces zero every member, pNext and the counts included. Without them the members
    // that a caller does not set would hold indeterminate values, and Vulkan would follow a stray
    // pNext.
    Structure structure{};
    structure.sType = type;
    return structure;
}

// The helpers throw when a call that is not under test fails; GoogleTest
// reports the exception as the test's failure.
void check(VkResult result, const char* call) {
    // Anything but VK_SUCCESS throws, and that includes the positive results such as VK_INCOMPLETE
    // and VK_TIMEOUT, which Vulkan does not class as errors. A call whose failure a test expects
    // must therefore return its result rather than go through here.
    if (result != VK_SUCCESS) throw std::runtime_error(std::string(call) + " returned " + result_name(result));
}
// A macro, so that the message can quote the call as written: CHECK_VK(wait(done)) throws
// "wait(done) returned VK_ERROR_DEVICE_LOST". Commas inside the call's own parentheses do no harm,
// but one outside them would split the macro's argument.
#define CHECK_VK(call) check((call), #call)

// Changes one environment variable for a scope and then puts back what was there, keeping "was not
// set" apart from "was set to an empty text". The environment belongs to the whole process, so
// objects for the same variable must end in the reverse order of their making, as nested scopes
// do.
class ScopedEnvironment {
public:
    // An empty value unsets the variable.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before the variable changes, because the text that
        // getenv() points to may be overwritten or go away with the next setenv() or unsetenv().
        if (const char* old = std::getenv(name)) old_ = old;
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, perhaps over a value that was set in
    // between.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object. The callers pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set at the start; the destructor then unsets it instead of
    // giving it an empty value.
    std::optional<std::string> old_;
};

// What the layer writes to stderr while this lives.
class StderrCapture {
public:
    // Redirects descriptor 2 itself and not just this program's stream, so that lines printed by
    // the layer, which the loader brings in as a shared library, land in the temporary file too.
    // The duplicate in saved_ is the way back to the real stderr.
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
        // Text still buffered from before the capture must go to the real stderr; left in the
        // buffer, it would reach the file later and be counted as the layer's.
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        // Does nothing when lines() has already put stderr back; otherwise this is where a capture
        // that nobody read ends.
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture as well as reading it: stderr is back in place before the first byte is
    // read, and what is printed afterwards is not recorded. A test thus calls it after the last
    // call whose output it wants to see, and before its own expectations.
    std::vector<std::string> lines() {
        restore();
        // Descriptor 2 shared this file's position while it was redirected, so the position stands
        // after the last byte written. Reading has to go back to the start.
        std::rewind(file_);
        std::vector<std::string> lines;
        std::string line;
        // The character is held in an int so that EOF differs from every byte value, 0xff
        // included.
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        // Keeps a last line that has no newline. "a\nb" gives two lines and "a\n" gives one, while
        // a capture of nothing gives an empty vector, which is what the tests for silence look
        // for.
        if (!line.empty()) lines.push_back(line);
        return lines;
    }

private:
    void restore() {
        // A negative saved_ marks stderr as already restored, so that lines() followed by the
        // destructor does not redirect or close twice.
        if (saved_ < 0) return;
        // Flushes while descriptor 2 still leads to the file; after the next step the buffered
        // text would come out on the real stderr and be missing from the lines.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

    std::FILE* file_;
    int saved_;
};

// Asks first for the count and then for that many layers. The name must match in full. A true
// answer says that the loader can find the layer, not that the layer is active in an instance:
// that depends on VK_INSTANCE_LAYERS and the layers the application enables.
bool has_layer(const char* name) {
    std::uint32_t count = 0;
    CHECK_VK(vkEnumerateInstanceLayerProperties(&count, nullptr));
    std::vector<VkLayerProperties> layers(count);
    CHECK_VK(vkEnumerateInstanceLayerProperties(&count, layers.data()));
    return std::any_of(layers.begin(), layers.end(),
                       [&](const VkLayerProperties& layer) { return std::strcmp(layer.layerName, name) == 0; });
}

// vkCreateInstance with the layer's variables set as given ("" unsets one).
VkResult create_instance(const std::string& profile, const std::string& faults, VkInstance* instance,
                         const std::vector<const char*>& layers = {}, const std::vector<const char*>& extensions = {},
                         const void* next = nullptr) {
    // Without this check a run with no layer path would test bare lavapipe, and the tests would
    // fail on odd differences in limits instead of naming the missing set-up.
    if (!has_layer(kLayer))
        throw std::runtime_error(std::string(kLayer) +
                                 " is not available: run the tests through ctest, which sets VK_ADD_LAYER_PATH and "
                                 "VK_INSTANCE_LAYERS");
    // Both variables go back to their former values when this function returns. The profile and
    // the fault plan must therefore be picked up during vkCreateInstance; device creation and all
    // later calls run without them in the environment.
    const ScopedEnvironment profile_variable("PELKAR_DEVICE_PROFILE", profile);
    const ScopedEnvironment faults_variable("PELKAR_DEVICE_PROFILE_FAULTS", faults);
    auto application = zeroed<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    application.pApplicationName = "pelkar_profile_layer_tests";
    // Version 1.3 makes the "2" queries, such as vkGetPhysicalDeviceProperties2, callable as core
    // functions with no extension enabled, and it admits SPIR-V up to 1.6, which the LocalSizeId
    // cases of PipelineTest need.
    application.apiVersion = VK_API_VERSION_1_3;
    auto info = zeroed<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pNext = next;
    info.pApplicationInfo = &application;
    info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // Returns the result instead of throwing, since the tests of faults and of bad values expect
    // this call to fail. On success the caller owns the instance.
    return vkCreateInstance(&info, nullptr, instance);
}

// The fault counts go on while the plan stays the same; an instance made with
// no plan makes the next plan count from zero again.
void restart_fault_counts() {
    VkInstance instance;
    // Making the instance is enough to clear the counts, so no device is needed and the instance
    // can go at once.
    CHECK_VK(create_instance("", "", &instance));
    vkDestroyInstance(instance, nullptr);
}

// Handles only, with no ownership: the Gpu that made them destroys them. `size` is what was asked
// for, while the memory behind it has the size that the buffer's requirements gave, which may be
// larger.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
};

// An instance, lavapipe's device and one queue, and what the tests make on
// them, destroyed in reverse order.
class Gpu {
public:
    // Works down from the instance to the physical device, the device, its queue and a command
    // pool. Each object's undo step is registered straight after the object is made, so the
    // reverse run in the destructor takes the pool first, then the device, then the instance.
    explicit Gpu(const std::string& profile, const std::string& faults = "",
                 const std::vector<const char*>& layers = {}, const std::vector<const char*>& extensions = {}) {
        CHECK_VK(create_instance(profile, faults, &instance, layers, extensions));
        later([this] { vkDestroyInstance(instance, nullptr); });
        std::uint32_t count = 0;
        CHECK_VK(vkEnumeratePhysicalDevices(instance, &count, nullptr));
        std::vector<VkPhysicalDevice> devices(count);
        CHECK_VK(vkEnumeratePhysicalDevices(instance, &count, devices.data()));
        for (VkPhysicalDevice candidate : devices) {
            VkPhysicalDeviceProperties candidate_properties;
            vkGetPhysicalDeviceProperties(candidate, &candidate_properties);
            // The vendor ID picks lavapipe because it stays the real one under every profile,
            // while the name and the device type become the profile's. If several devices match,
            // the last one is taken.
            if (candidate_properties.vendorID == VK_VENDOR_ID_MESA) physical = candidate;
        }
        if (!physical) throw std::runtime_error("no lavapipe device");

        // Chains the members so that a single query fills all of them: properties2 leads to ids,
        // ids to vulkan11, and vulkan11 to maintenance3. vulkan11 repeats the UUID and the largest
        // allocation size of the other two, and the profile tests compare them.
        vulkan11.pNext = &maintenance3;
        ids.pNext = &vulkan11;
        auto properties2 = zeroed<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        properties2.pNext = &ids;
        vkGetPhysicalDeviceProperties2(physical, &properties2);
        properties = properties2.properties;
        // The links are needed for that one query only. Cut, they cannot drag the other members
        // into a later query or point back into this object from a copy of one structure.
        ids.pNext = vulkan11.pNext = maintenance3.pNext = nullptr;
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        limits = properties.limits;

        CHECK_VK(create_device(&device));
        later([this] { vkDestroyDevice(device, nullptr); });
        vkGetDeviceQueue(device, 0, 0, &queue);
        // The zeros left in place choose queue family 0, the family that create_device() asks a
        // queue of; the command buffers could not be submitted to it otherwise.
        auto pool_info = zeroed<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        CHECK_VK(vkCreateCommandPool(device, &pool_info, nullptr, &pool));
        // Destroying the pool frees the command buffers allocated from it, which is why
        // copy_commands() registers no undo step of its own.
        later([this] { vkDestroyCommandPool(device, pool, nullptr); });
    }

    ~Gpu() {
        // Nothing may be destroyed while a submission still uses it, so the device comes to rest
        // first. The result is ignored on purpose: on a device that a test has lost the wait
        // returns an error, and the objects must still go.
        if (device) vkDeviceWaitIdle(device);
        // Last made, first destroyed: buffers, fences and pipelines go before the device they
        // belong to, and the device before the instance.
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
    }
    // The undo steps hold `this`, and a copy would destroy the same Vulkan objects again.
    Gpu(const Gpu&) = delete;
    Gpu& operator=(const Gpu&) = delete;

    // Runs `undo` when the Gpu goes, before whatever was made earlier.
    void later(std::function<void()> undo) { undo_.push_back(std::move(undo)); }

    // Hands the result and the ownership to the caller. The constructor registers an undo step for
    // its device, while tests that make another one destroy it themselves. FaultTest needs the
    // plain result, because it expects some of these calls to fail.
    VkResult create_device(VkDevice* made) const {
        const float priority = 1.0f;
        auto queue_info = zeroed<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        queue_info.queueFamilyIndex = 0;  // lavapipe's one family does everything
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        auto info = zeroed<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue_info;
        return vkCreateDevice(physical, &info, nullptr, made);
    }

    // Gives the first type, in the order the device lists them, that has every wanted flag and no
    // unwanted one. On the discrete profile type_with(kLocal, kVisible) gives 0 and
    // type_with(kVisible) gives 1; on the Mali-style one type_with(kVisible | kCached, kCoherent)
    // gives 1. It throws rather than return an index that no type has.
    std::uint32_t type_with(VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags unwanted = 0) const {
        for (std::uint32_t type = 0; type < memory.memoryTypeCount; ++type) {
            const VkMemoryPropertyFlags flags = memory.memoryTypes[type].propertyFlags;
            if ((flags & wanted) == wanted && !(flags & unwanted)) return type;
        }
        throw std::runtime_error("no memory type with the flags wanted");
    }

    // Makes the buffer without memory. buffer() adds memory to it, and a test that only wants the
    // memory requirements can stop here.
    VkBuffer make_buffer(VkDeviceSize size) {
        auto info = zeroed<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        info.size = size;
        info.usage = kUsage;
        VkBuffer buffer;
        CHECK_VK(vkCreateBuffer(device, &info, nullptr, &buffer));
        later([this, buffer] { vkDestroyBuffer(device, buffer, nullptr); });
        return buffer;
    }

    // Returns the result, since refused allocations are what several tests are about, and
    // registers the freeing only on success. Memory that a test frees by hand must not come from
    // here, or it would be freed twice.
    VkResult allocate(VkDeviceSize size, std::uint32_t type, VkDeviceMemory* made) {
        auto info = zeroed<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        info.allocationSize = size;
        info.memoryTypeIndex = type;
        const VkResult result = vkAllocateMemory(device, &info, nullptr, made);
        // The undo step takes a copy of the handle, not the pointer: `made` points to a variable
        // of the caller, which may hold another handle or be gone by the time the Gpu is
        // destroyed.
        if (result == VK_SUCCESS) later([this, made = *made] { vkFreeMemory(device, made, nullptr); });
        return result;
    }

    // Makes the buffer, asks how much memory it needs, and binds an allocation of that size at
    // offset 0. One buffer to one allocation suits the layer's model, which follows writes by
    // VkDeviceMemory. Nothing here checks that `type` is among the buffer's memoryTypeBits; the
    // caller answers for that.
    Buffer buffer(VkDeviceSize size, std::uint32_t type) {
        Buffer made{make_buffer(size), VK_NULL_HANDLE, size};
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, made.buffer, &requirements);
        CHECK_VK(allocate(requirements.size, type, &made.memory));
        CHECK_VK(vkBindBufferMemory(device, made.buffer, made.memory, 0));
        return made;
    }

    // Maps the whole allocation and leaves it mapped; freeing the memory ends the mapping. Vulkan
    // forbids mapping memory that is already mapped, so call this once for each buffer, or unmap
    // in between as the test of unflushed writes does.
    std::byte* map(const Buffer& buffer) {
        void* mapped = nullptr;
        CHECK_VK(vkMapMemory(device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped));
        return static_cast<std::byte*>(mapped);
    }

    // With `flush` true, hands the host's writes to the device; with false, brings the device's
    // writes to the host. The memory must be mapped. Without an offset and size the range is the
    // whole mapping.
    VkResult sync(const Buffer& buffer, bool flush, VkDeviceSize offset = 0, VkDeviceSize size = VK_WHOLE_SIZE) {
        const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, buffer.memory, offset, size};
        return flush ? vkFlushMappedMemoryRanges(device, 1, &range) : vkInvalidateMappedMemoryRanges(device, 1, &range);
    }

    // The fence starts unsignalled and is not reset anywhere, so each submission that a test waits
    // for takes a new one.
    VkFence fence() {
        auto info = zeroed<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        VkFence made;
        CHECK_VK(vkCreateFence(device, &info, nullptr, &made));
        later([this, made] { vkDestroyFence(device, made, nullptr); });
        return made;
    }

    // A command buffer that copies `size` bytes, after earlier submissions
    // and made visible to the host, unless told to leave either barrier out.
    enum Barriers : unsigned { kLeading = 1, kClosing = 2, kBoth = 3 };
    VkCommandBuffer copy_commands(const Buffer& from, const Buffer& to, VkDeviceSize size, VkDeviceSize to_offset = 0,
                                  unsigned barriers = kBoth) {
        auto info = zeroed<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        info.commandPool = pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkCommandBuffer commands;
        CHECK_VK(vkAllocateCommandBuffers(device, &info, &commands));
        // No one-time flag is set, so the same commands may be submitted again once they have
        // finished, as LostDeviceTest does.
        auto begin = zeroed<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        CHECK_VK(vkBeginCommandBuffer(commands, &begin));
        auto barrier = zeroed<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
        // Both barriers order the same thing, the writes of copies, so the source side is set once
        // and only the target changes between them.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // The copy reads its source and writes its target, and either may have been written by an
        // earlier copy. Naming reads alone would leave a second write to the same memory
        // unordered.
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        if (barriers & kLeading)
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                                 &barrier, 0, nullptr, 0, nullptr);
        // The copy reads from the start of `from`; only the place in `to` can be moved.
        const VkBufferCopy region{0, to_offset, size};
        vkCmdCopyBuffer(commands, from.buffer, to.buffer, 1, &region);
        // The same structure now aims at host reads. With the host stage named as the target in
        // the barrier below, this is what makes the copied bytes visible to a mapping once the
        // fence has signalled.
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        if (barriers & kClosing)
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier,
                                 0, nullptr, 0, nullptr);
        CHECK_VK(vkEndCommandBuffer(commands));
        return commands;
    }

    // With null commands this is an empty submission, which still takes the fence and signals it.
    // DescriptorTest uses that to ask whether the device accepts submissions at all.
    VkResult submit(VkCommandBuffer commands, VkFence fence) {
        auto info = zeroed<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        info.commandBufferCount = commands ? 1 : 0;
        info.pCommandBuffers = &commands;
        return vkQueueSubmit(queue, 1, &info, fence);
    }

    // Waits without a time limit. A fence that is never signalled thus hangs the test instead of
    // failing it, so the layer has to signal even the fences of submissions it refuses.
    VkResult wait(VkFence fence) { return vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX); }

    // Copies and waits for the copy.
    void copy(const Buffer& from, const Buffer& to, VkDeviceSize size, VkDeviceSize to_offset = 0,
              unsigned barriers = kBoth) {
        const VkFence done = fence();
        CHECK_VK(submit(copy_commands(from, to, size, to_offset, barriers), done));
        CHECK_VK(wait(done));
    }

    // One storage buffer at binding 0 for compute. write_storage_descriptor() and
    // compute_pipeline() each make a layout through here, so a shader used in these tests must
    // keep its buffer at set 0, binding 0.
    VkDescriptorSetLayout storage_buffer_layout() {
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                                   nullptr};
        auto info = zeroed<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        info.bindingCount = 1;
        info.pBindings = &binding;
        VkDescriptorSetLayout layout;
        CHECK_VK(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout));
        later([this, layout] { vkDestroyDescriptorSetLayout(device, layout, nullptr); });
        return layout;
    }

    // Binds `range` bytes of `buffer` from `offset` to a new descriptor set.
    void write_storage_descriptor(const Buffer& buffer, VkDeviceSize offset, VkDeviceSize range) {
        // Room for exactly one set with one descriptor. The set is freed with its pool, so only
        // the pool gets an undo step.
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        auto pool_info = zeroed<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 1;
        pool_info.pPoolSizes = &size;
        VkDescriptorPool descriptor_pool;
        CHECK_VK(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool));
        later([this, descriptor_pool] { vkDestroyDescriptorPool(device, descriptor_pool, nullptr); });
        const VkDescriptorSetLayout layout = storage_buffer_layout();
        auto set_info = zeroed<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        set_info.descriptorPool = descriptor_pool;
        set_info.descriptorSetCount = 1;
        set_info.pSetLayouts = &layout;
        VkDescriptorSet set;
        CHECK_VK(vkAllocateDescriptorSets(device, &set_info, &set));
        const VkDescriptorBufferInfo buffer_info{buffer.buffer, offset, range};
        // The zeros left for the binding and the array element point at the single descriptor of
        // storage_buffer_layout().
        auto write = zeroed<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_info;
        // This call returns nothing, so a refusal shows only as a line on stderr and in the
        // results of later submissions. The set is not handed back, because the tests need the
        // update and never bind the set.
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }

    // A pipeline of shaders/<shader>.spv, with specialisation constant 0 set
    // when given; VK_NULL_HANDLE in `made` when creation fails.
    VkResult compute_pipeline(const std::string& shader, std::optional<std::uint32_t> constant, VkPipeline* made) {
        std::ifstream file(std::string(PELKAR_PROFILE_SHADER_DIR) + "/" + shader + ".spv", std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // A file that is missing reads as empty and is caught here too. SPIR-V is a sequence of
        // 4-byte words, so any other length means a damaged file.
        if (bytes.empty() || bytes.size() % 4) throw std::runtime_error("no SPIR-V in " + shader + ".spv");
        std::vector<std::uint32_t> words(bytes.size() / 4);
        // The bytes are copied into a vector of words because pCode must be aligned for
        // std::uint32_t, which a buffer of char does not promise. codeSize stays in bytes.
        std::memcpy(words.data(), bytes.data(), bytes.size());
        auto module_info = zeroed<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        module_info.codeSize = bytes.size();
        module_info.pCode = words.data();
        VkShaderModule module;
        CHECK_VK(vkCreateShaderModule(device, &module_info, nullptr, &module));
        later([this, module] { vkDestroyShaderModule(device, module, nullptr); });

        const VkDescriptorSetLayout set_layout = storage_buffer_layout();
        auto layout_info = zeroed<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        VkPipelineLayout layout;
        CHECK_VK(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout));
        later([this, layout] { vkDestroyPipelineLayout(device, layout, nullptr); });

        const std::uint32_t value = constant.value_or(0);
        // Maps specialisation constant 0 to the 4 bytes at offset 0 of `value`. All of these are
        // locals, which is enough: Vulkan reads them only during the creation call.
        const VkSpecializationMapEntry entry{0, 0, sizeof value};
        const VkSpecializationInfo specialization{1, &entry, sizeof value, &value};
        auto info = zeroed<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        info.stage = zeroed<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        // A null pointer leaves the shader's own default in force. The 0 that value_or() puts in
        // `value` therefore never reaches a shader.
        info.stage.pSpecializationInfo = constant ? &specialization : nullptr;
        info.layout = layout;
        std::memset(made, 0xff, sizeof *made);  // to be overwritten, by a pipeline or by null
        const VkResult result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, made);
        // Goes by the handle and not by the result: after a refusal the handle is to be null, and
        // there is nothing to destroy.
        if (*made) later([this, pipeline = *made] { vkDestroyPipeline(device, pipeline, nullptr); });
        return result;
    }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceLimits limits{};
    VkPhysicalDeviceIDProperties ids =
        zeroed<VkPhysicalDeviceIDProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
    VkPhysicalDeviceVulkan11Properties vulkan11 =
        zeroed<VkPhysicalDeviceVulkan11Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
    VkPhysicalDeviceMaintenance3Properties maintenance3 =
        zeroed<VkPhysicalDeviceMaintenance3Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
    VkPhysicalDeviceMemoryProperties memory{};

private:
    std::vector<std::function<void()>> undo_;
};

// Copies the bytes at the moment of the call. The comparison then works on plain vectors, and a
// later change to the mapped memory does not alter what was compared.
std::vector<std::byte> bytes_of(const std::byte* data, std::size_t size) { return {data, data + size}; }
std::vector<std::byte> filled(std::size_t size, int value) { return std::vector<std::byte>(size, std::byte(value)); }

// --- What each profile reports ----------------------------------------------

struct MemoryType {
    VkMemoryPropertyFlags flags;
    std::uint32_t heap;
};

// A profile's own figures, before they are cut to what the real device can do; ProfileTest works
// out the expected limits from both. `heaps` and `types` go by heap index and type index, so their
// order matters. `key` is the value for PELKAR_DEVICE_PROFILE and also the test's name, which may
// hold only letters, digits and underscores.
struct ProfileCase {
    const char* key;
    VkPhysicalDeviceType type;
    const char* name;
    std::uint32_t invocations;
    std::uint32_t size_x;
    std::uint32_t shared_bytes;
    // Held in 64 bits although the device reports this limit in 32, so the comparison widens the
    // reported value and loses nothing.
    std::uint64_t storage_range;
    VkDeviceSize storage_alignment;
    VkDeviceSize atom_size;
    VkDeviceSize max_allocation;
    std::vector<VkMemoryHeapFlags> heaps;
    std::vector<MemoryType> types;
};

// Without this GoogleTest would print the structure as raw bytes in its messages.
void PrintTo(const ProfileCase& profile, std::ostream* out) { *out << profile.key; }

// The values are given by position, in the order of ProfileCase's fields. A change to a profile in
// the layer needs the same change here, including the order of its memory types: on the discrete
// profile, for one, type 0 is the memory that cannot be mapped, and other tests rely on a type
// like that being there.
const std::vector<ProfileCase> kProfiles{
    {"minimum",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: Vulkan minimum",
     128,
     128,
     16384,
     1u << 27,
     256,
     256,
     VkDeviceSize{1} << 30,
     {VK_MEMORY_HEAP_DEVICE_LOCAL_BIT},
     {{kLocal | kVisible | kCoherent, 0}}},
    {"raspberry_pi",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: Raspberry Pi class",
     256,
     256,
     16384,
     1u << 30,
     256,
     256,
     VkDeviceSize{1} << 30,
     {VK_MEMORY_HEAP_DEVICE_LOCAL_BIT},
     {{kLocal | kVisible | kCoherent, 0}}},
    {"discrete",
     VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
     "pelkar profile: desktop discrete",
     1024,
     1024,
     49152,
     0xffffffffu,
     16,
     64,
     4292870144u,
     {VK_MEMORY_HEAP_DEVICE_LOCAL_BIT, 0},
     {{kLocal, 0}, {kVisible | kCoherent, 1}, {kVisible | kCoherent | kCached, 1}}},
    {"mali",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: Mali-style unified",
     512,
     512,
     32768,
     1u << 27,
     256,
     64,
     VkDeviceSize{1} << 31,
     {VK_MEMORY_HEAP_DEVICE_LOCAL_BIT},
     {{kLocal | kVisible | kCoherent, 0}, {kLocal | kVisible | kCached, 0}}},
    {"non_coherent",
     VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
     "pelkar profile: no coherent memory",
     512,
     512,
     32768,
     1u << 27,
     256,
     64,
     VkDeviceSize{1} << 31,
     {VK_MEMORY_HEAP_DEVICE_LOCAL_BIT},
     {{kLocal | kVisible | kCached, 0}, {kLocal | kVisible, 0}}},
};

class ProfileTest : public testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, ReportsTheProfileCutToTheRealDevice) {
    const ProfileCase& expected = GetParam();
    // An empty profile unsets the variable, so this Gpu reports lavapipe's own figures through the
    // same queries. They are the baseline that the profile's figures are cut to, which keeps the
    // test free of fixed numbers for the real device.
    const Gpu real("");
    const Gpu gpu(expected.key);

    EXPECT_EQ(gpu.properties.deviceType, expected.type);
    EXPECT_STREQ(gpu.properties.deviceName, expected.name);
    EXPECT_EQ(gpu.properties.vendorID, real.properties.vendorID);
    // The real device cannot do more than it can: the smaller limit and the
    // coarser alignment win; only the storage range is the profile's.
    const VkPhysicalDeviceLimits& limits = gpu.limits;
    // Taking the smaller value means that a profile of 1024 invocations on a device that can do
    // 512 must report 512, and one of 128 must report 128.
    EXPECT_EQ(limits.maxComputeWorkGroupInvocations,
              std::min(real.limits.maxComputeWorkGroupInvocations, expected.invocations));
    EXPECT_EQ(limits.maxComputeWorkGroupSize[0], std::min(real.limits.maxComputeWorkGroupSize[0], expected.size_x));
    EXPECT_EQ(limits.maxComputeSharedMemorySize,
              std::min(real.limits.maxComputeSharedMemorySize, expected.shared_bytes));
    EXPECT_EQ(limits.maxStorageBufferRange, expected.storage_range);
    EXPECT_EQ(limits.minStorageBufferOffsetAlignment,
              std::max(real.limits.minStorageBufferOffsetAlignment, expected.storage_alignment));
    EXPECT_EQ(limits.nonCoherentAtomSize, std::max(real.limits.nonCoherentAtomSize, expected.atom_size));
    EXPECT_EQ(gpu.maintenance3.maxMemoryAllocationSize,
              std::min(real.maintenance3.maxMemoryAllocationSize, expected.max_allocation));
    // Two structures carry this limit, and an application may read either, so both must show the
    // cut value.
    EXPECT_EQ(gpu.vulkan11.maxMemoryAllocationSize, gpu.maintenance3.maxMemoryAllocationSize);
    // A limit that no profile sets has to come through unchanged.
    EXPECT_EQ(limits.maxComputeWorkGroupCount[0], real.limits.maxComputeWorkGroupCount[0]);

    // The device gets a path of its own.
    EXPECT_NE(0, std::memcmp(gpu.ids.deviceUUID, real.ids.deviceUUID, VK_UUID_SIZE));
    EXPECT_EQ(0, std::memcmp(gpu.ids.deviceUUID, gpu.vulkan11.deviceUUID, VK_UUID_SIZE));

    // The Vulkan 1.0 query tells the same.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(gpu.physical, &properties);
    EXPECT_STREQ(properties.deviceName, expected.name);
    EXPECT_EQ(0, std::memcmp(&properties.limits, &limits, sizeof limits));

    const VkPhysicalDeviceMemoryProperties& memory = gpu.memory;
    // An ASSERT, since the loop below uses the reported count to index the expected types; a
    // longer list than expected would read past their end. The heaps are treated the same way.
    ASSERT_EQ(memory.memoryTypeCount, expected.types.size());
    for (std::uint32_t type = 0; type < memory.memoryTypeCount; ++type) {
        EXPECT_EQ(memory.memoryTypes[type].propertyFlags, expected.types[type].flags) << "type " << type;
        EXPECT_EQ(memory.memoryTypes[type].heapIndex, expected.types[type].heap) << "type " << type;
    }
    ASSERT_EQ(memory.memoryHeapCount, expected.heaps.size());
    // The check of the total compares with heap 0 alone, which is right only while the real device
    // has a single heap.
    ASSERT_EQ(real.memory.memoryHeapCount, 1u);
    VkDeviceSize total = 0;
    for (std::uint32_t heap = 0; heap < memory.memoryHeapCount; ++heap) {
        EXPECT_EQ(memory.memoryHeaps[heap].flags, expected.heaps[heap]) << "heap " << heap;
        EXPECT_GT(memory.memoryHeaps[heap].size, 0u) << "heap " << heap;
        // Profiles with two heaps divide the one real heap between them; if each claimed all of
        // it, the total would promise more memory than exists.
        total += memory.memoryHeaps[heap].size;
    }
    EXPECT_LE(total, real.memory.memoryHeaps[0].size) << "the heaps all stand on lavapipe's one heap";
    auto memory2 = zeroed<VkPhysicalDeviceMemoryProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2);
    vkGetPhysicalDeviceMemoryProperties2(gpu.physical, &memory2);
    EXPECT_EQ(0, std::memcmp(&memory2.memoryProperties, &memory, sizeof memory));
}

TEST_P(ProfileTest, EveryTypeHoldsBuffersAndMapsAsItsFlagsSay) {
    Gpu gpu(GetParam().key);
    // One bit for each memory type: with three types this is (1 << 3) - 1 = 7. The requirements
    // must name the profile's types, each of them, not those of lavapipe.
    const std::uint32_t all_types = (1u << gpu.memory.memoryTypeCount) - 1;
    const VkBuffer probe = gpu.make_buffer(4096);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(gpu.device, probe, &requirements);
    EXPECT_EQ(requirements.memoryTypeBits, all_types);
    const VkBufferMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, nullptr, probe};
    auto requirements2 = zeroed<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2);
    vkGetBufferMemoryRequirements2(gpu.device, &info, &requirements2);
    EXPECT_EQ(requirements2.memoryRequirements.memoryTypeBits, all_types);

    for (std::uint32_t type = 0; type < gpu.memory.memoryTypeCount; ++type) {
        SCOPED_TRACE(testing::Message() << "memory type " << type);
        const Buffer buffer = gpu.buffer(4096, type);
        void* mapped = nullptr;
        // Calls Vulkan directly rather than through map(), which would throw: for memory that is
        // not host-visible the failure is the expected answer.
        const VkResult result = vkMapMemory(gpu.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        const VkMemoryPropertyFlags flags = gpu.memory.memoryTypes[type].propertyFlags;
        if (!(flags & kVisible)) {
            EXPECT_EQ(result, VK_ERROR_MEMORY_MAP_FAILED);
            continue;
        }
        ASSERT_EQ(result, VK_SUCCESS);
        if (!(flags & kCoherent)) continue;  // the non-coherent type has tests of its own
        // The memory really holds data: a copy of it carries the bytes written.
        std::memset(mapped, 0xa5, 4096);
        const Buffer copy = gpu.buffer(4096, type);
        gpu.copy(buffer, copy, 4096);
        // copy() includes the barrier to host reads and the memory is coherent, so the new mapping
        // shows the bytes with no invalidation.
        EXPECT_EQ(bytes_of(gpu.map(copy), 4096), filled(4096, 0xa5));
    }
}

TEST_P(ProfileTest, NoAllocationExceedsTheLargestOne) {
    Gpu gpu(GetParam().key);
    VkDeviceMemory memory;
    // The capture starts once the Gpu is complete, so that only the refused allocation's output is
    // counted.
    StderrCapture capture;
    // One byte over the limit is the smallest size that has to be refused. The type is a visible
    // one, which every profile has.
    EXPECT_EQ(gpu.allocate(gpu.maintenance3.maxMemoryAllocationSize + 1, gpu.type_with(kVisible), &memory),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("maxMemoryAllocationSize"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest, testing::ValuesIn(kProfiles),
                         [](const testing::TestParamInfo<ProfileCase>& test) { return std::string(test.param.key); });

// The discrete profile's device-local and host heaps fill up on their own.
TEST(HeapTest, AllocationsCountAgainstTheirOwnHeap) {
    Gpu gpu("discrete");
    const std::uint32_t local = gpu.type_with(kLocal, kVisible);
    const std::uint32_t host = gpu.type_with(kVisible);
    // The size of the heap behind the local type, found through the type's heap index, since type
    // and heap numbers need not agree.
    const VkDeviceSize heap = gpu.memory.memoryHeaps[gpu.memory.memoryTypes[local].heapIndex].size;
    ASSERT_NE(gpu.memory.memoryTypes[local].heapIndex, gpu.memory.memoryTypes[host].heapIndex);
    const VkDeviceSize half = heap / 2;
    // For a heap of 1000 MiB, `half` is 500 and `rest` is 501: too much for the 500 left once
    // `half` is taken, yet within the heap when it is empty. The same amount can thus be refused,
    // granted by the other heap, and granted here after the free.
    const VkDeviceSize rest = heap - half + kMiB;  // more than is left once `half` is taken

    // Allocated without Gpu::allocate(), because the test frees this memory itself halfway through
    // and the Gpu must not free it again.
    const VkMemoryAllocateInfo half_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, half, local};
    VkDeviceMemory taken;
    ASSERT_EQ(vkAllocateMemory(gpu.device, &half_info, nullptr, &taken), VK_SUCCESS);
    VkDeviceMemory memory;
    {
        StderrCapture capture;
        EXPECT_EQ(gpu.allocate(rest, local, &memory), VK_ERROR_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    EXPECT_EQ(gpu.allocate(rest, host, &memory), VK_SUCCESS) << "the host heap is another";
    vkFreeMemory(gpu.device, taken, nullptr);
    EXPECT_EQ(gpu.allocate(rest, local, &memory), VK_SUCCESS) << "freed memory is back in its heap";
}

TEST(ProfileUuidTest, EachProfileHasItsOwnStableUuid) {
    // std::array rather than the plain array of the Vulkan structure, because a set needs elements
    // that can be copied and ordered.
    std::set<std::array<std::uint8_t, VK_UUID_SIZE>> seen;
    for (const char* key : {"", "minimum", "raspberry_pi", "discrete", "mali", "non_coherent"}) {
        // Two separate instances with the same profile: the UUID has to come out the same each
        // time, not be made up for every instance. The empty key adds the real device's UUID to
        // those that must differ.
        const Gpu first(key);
        const Gpu again(key);
        EXPECT_EQ(0, std::memcmp(first.ids.deviceUUID, again.ids.deviceUUID, VK_UUID_SIZE)) << key;
        std::array<std::uint8_t, VK_UUID_SIZE> uuid;
        std::copy(std::begin(first.ids.deviceUUID), std::end(first.ids.deviceUUID), uuid.begin());
        // insert() gives false in `second` when the UUID is already there, that is, when two
        // profiles share one.
        EXPECT_TRUE(seen.insert(uuid).second) << key;
    }
}

// --- Non-coherent memory ------------------------------------------------------

// The Mali-style profile's cached type is not coherent: the host sees a
// copy of its own, which only flushes and invalidations keep in step.
class NonCoherentMemoryTest : public testing::Test {
protected:
    // 64 whole atoms of the profile's 64 bytes, and 32 in each half, so half a buffer can be
    // written without sharing an atom with the other half.
    static constexpr VkDeviceSize kSize = 4096;

    // The tests look at the device's side of the non-coherent buffer by copying it to or from the
    // coherent one, whose mapping needs neither flush nor invalidation. `host` is therefore what
    // the host sees, and `device_side` a window onto what the device sees.
    NonCoherentMemoryTest()
        : gpu("mali"), non_coherent(gpu.buffer(kSize, gpu.type_with(kVisible | kCached, kCoherent))),
          coherent(gpu.buffer(kSize, gpu.type_with(kVisible | kCoherent))), host(gpu.map(non_coherent)),
          device_side(gpu.map(coherent)) {
        // Known contents on both sides to start from.
        std::memset(host, 0, kSize);
        // The flush gives the device the zeros as well; otherwise the first test could not tell
        // stale bytes from whatever the memory held. check() is used because GoogleTest's ASSERT
        // macros return from the function, which a constructor does not allow.
        check(gpu.sync(non_coherent, true), "flush");
        std::memset(device_side, 0, kSize);
    }

    // The order of declaration is the order of initialisation: the buffers need the Gpu, and the
    // mappings need the buffers.
    Gpu gpu;
    Buffer non_coherent;
    Buffer coherent;
    std::byte* host;
    std::byte* device_side;
};

TEST_F(NonCoherentMemoryTest, HostWritesReachTheDeviceOnlyWhenFlushed) {
    std::memset(host, 0x5a, kSize);
    // The copy runs on the device and reads the device's side, where the zeros flushed by the
    // fixture still stand, although the host already reads 0x5a.
    gpu.copy(non_coherent, coherent, kSize);
    EXPECT_EQ(bytes_of(device_side, kSize), filled(kSize, 0)) << "seen without a flush";

    ASSERT_EQ(gpu.sync(non_coherent, true), VK_SUCCESS);
    gpu.copy(non_coherent, coherent, kSize);
    EXPECT_EQ(bytes_of(device_side, kSize), filled(kSize, 0x5a));

    // Unflushed writes go with the mapping.
    std::memset(host, 0x77, kSize);
    vkUnmapMemory(gpu.device, non_coherent.memory);
    // The old pointer ended with the mapping, so `host` must be replaced. The new mapping starts
    // from the device's bytes, the flushed 0x5a, and the 0x77 that was never flushed is gone.
    host = gpu.map(non_coherent);
    EXPECT_EQ(bytes_of(host, kSize), filled(kSize, 0x5a));
}

TEST_F(NonCoherentMemoryTest, DeviceWritesReachTheHostOnlyWhenInvalidated) {
    std::memset(device_side, 0x33, kSize);
    // copy() adds the barrier to host reads by default, so the missing invalidation is the only
    // reason left for the host not to see 0x33.
    gpu.copy(coherent, non_coherent, kSize);
    EXPECT_EQ(bytes_of(host, kSize), filled(kSize, 0)) << "seen without an invalidation";

    ASSERT_EQ(gpu.sync(non_coherent, false), VK_SUCCESS);
    EXPECT_EQ(bytes_of(host, kSize), filled(kSize, 0x33));
}

// A cache writes back only the lines the host dirtied: a flush of the whole
// mapping must not put stale bytes over what the device wrote meanwhile.
TEST_F(NonCoherentMemoryTest, FlushWritesBackOnlyTheAtomsTheHostChanged) {
    std::memset(device_side, 0x44, kSize);
    // Writes bytes 2048 to 4095 on the device. The host's view of them still holds the fixture's
    // zeros, because nothing has invalidated it.
    gpu.copy(coherent, non_coherent, kSize / 2, kSize / 2);  // the device fills the second half
    std::memset(host, 0x11, kSize / 2);                      // the host the first
    // Covers all 64 atoms, but the host changed only the first 32. If the flush wrote back the
    // others too, their old zeros would replace the device's 0x44, and the check of the second
    // half would fail.
    ASSERT_EQ(gpu.sync(non_coherent, true), VK_SUCCESS);
    // Brings the device's side into the host's view, so that the two checks below read what the
    // flush really left there.
    ASSERT_EQ(gpu.sync(non_coherent, false), VK_SUCCESS);
    EXPECT_EQ(bytes_of(host, kSize / 2), filled(kSize / 2, 0x11));
    EXPECT_EQ(bytes_of(host + kSize / 2, kSize / 2), filled(kSize / 2, 0x44));
}

// --- Barriers across submissions --------------------------------------------

// A GPU shows the host what the device wrote only after a barrier to host
// reads; a copy in its caches stays there through the fence. On coherent
// memory the host then sees it at once, on non-coherent memory after an
// invalidation.
struct HostVisibilityCase {
    const char* what;
    const char* profile;
    // Passed on to type_with() together with kVisible. On the discrete profile this finds the
    // coherent type 1, and on the Mali-style one the cached type 1 that is not coherent.
    VkMemoryPropertyFlags wanted, unwanted;
};

void PrintTo(const HostVisibilityCase& visibility, std::ostream* out) { *out << visibility.what; }

class HostVisibilityTest : public testing::TestWithParam<HostVisibilityCase> {};

TEST_P(HostVisibilityTest, DeviceWritesReachTheHostOnlyAfterABarrierToHostReads) {
    constexpr VkDeviceSize kSize = 4096;
    const HostVisibilityCase& visibility = GetParam();
    Gpu gpu(visibility.profile);
    const std::uint32_t type = gpu.type_with(kVisible | visibility.wanted, visibility.unwanted);
    const Buffer source = gpu.buffer(kSize, type);
    const Buffer target = gpu.buffer(kSize, type);
    std::byte* source_bytes = gpu.map(source);
    std::byte* target_bytes = gpu.map(target);
    std::memset(target_bytes, 0, kSize);
    std::memset(source_bytes, 0x5a, kSize);
    // One body serves both kinds of memory: Vulkan permits flushes and invalidations of coherent
    // memory, where they are not needed. With them in place, the barrier is the only thing the
    // test varies.
    ASSERT_EQ(gpu.sync(target, true), VK_SUCCESS);
    ASSERT_EQ(gpu.sync(source, true), VK_SUCCESS);

    // Leaves out the closing barrier only. copy() still waits for its fence, so this shows that a
    // completed fence is not enough for the host to see the bytes.
    gpu.copy(source, target, kSize, 0, Gpu::kLeading);
    ASSERT_EQ(gpu.sync(target, false), VK_SUCCESS);
    EXPECT_EQ(bytes_of(target_bytes, kSize), filled(kSize, 0)) << "seen without a barrier to host reads";

    // A later barrier to host reads shows the earlier submission's writes too.
    const Buffer elsewhere = gpu.buffer(kSize, type);
    // This copy does not touch `target`. Its closing barrier covers all transfer writes that come
    // before it on the queue, the first copy's among them, so `target` becomes visible through it.
    gpu.copy(source, elsewhere, kSize);
    ASSERT_EQ(gpu.sync(target, false), VK_SUCCESS);
    EXPECT_EQ(bytes_of(target_bytes, kSize), filled(kSize, 0x5a));
}

INSTANTIATE_TEST_SUITE_P(Barriers, HostVisibilityTest,
                         testing::Values(HostVisibilityCase{"coherent", "discrete", kCoherent, 0},
                                         HostVisibilityCase{"non_coherent", "mali", kCached, kCoherent}),
                         [](const testing::TestParamInfo<HostVisibilityCase>& test) {
                             return std::string(test.param.what);
                         });

// A submission may start before an earlier one has finished, and read stale
// caches after it: touching memory that an earlier submission wrote needs a
// barrier first. The layer refuses such a submission, with one line, and
// still signals its fence.
struct LeadingBarrierCase {
    const char* what;
    // When true, the source of the tested copy was itself written by a copy on the device; when
    // false, only the host has written it.
    bool device_wrote_the_source;
    unsigned barriers;
    VkResult expected;
};

void PrintTo(const LeadingBarrierCase& leading, std::ostream* out) { *out << leading.what; }

class LeadingBarrierTest : public testing::TestWithParam<LeadingBarrierCase> {};

TEST_P(LeadingBarrierTest, ASubmissionAfterADeviceWriteNeedsABarrierFirst) {
    constexpr VkDeviceSize kSize = 4096;
    const LeadingBarrierCase& leading = GetParam();
    Gpu gpu("minimum");
    const std::uint32_t type = gpu.type_with(kVisible | kCoherent);
    const Buffer first = gpu.buffer(kSize, type);
    const Buffer second = gpu.buffer(kSize, type);
    const Buffer third = gpu.buffer(kSize, type);
    std::memset(gpu.map(first), 0x21, kSize);
    std::byte* third_bytes = gpu.map(third);
    std::memset(third_bytes, 0, kSize);
    // This first copy has both barriers, but its closing one leads to host reads and does not
    // order a later transfer. The second submission still needs a leading barrier of its own.
    if (leading.device_wrote_the_source) gpu.copy(first, second, kSize);
    const Buffer& source = leading.device_wrote_the_source ? second : first;

    const VkFence done = gpu.fence();
    std::vector<std::string> lines;
    {
        StderrCapture capture;
        EXPECT_EQ(gpu.submit(gpu.copy_commands(source, third, kSize, 0, leading.barriers), done), leading.expected);
        lines = capture.lines();
    }
    // Holds for the refused submission as well: an application that goes on to wait for the fence
    // must get an answer and not hang.
    EXPECT_EQ(gpu.wait(done), VK_SUCCESS);
    if (leading.expected == VK_SUCCESS) {
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(bytes_of(third_bytes, kSize), filled(kSize, 0x21));
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("earlier submission's transfer writes left unordered"), std::string::npos) << lines[0];
    // The target still holds the host's zeros, so the refusal kept the commands from running and
    // did more than report an error.
    EXPECT_EQ(bytes_of(third_bytes, kSize), filled(kSize, 0)) << "the refused copy ran";
}

// The third case leaves out the leading barrier and still passes: a submission makes the host's
// earlier writes visible to the device by itself, so only writes made by the device call for one.
INSTANTIATE_TEST_SUITE_P(
    Barriers, LeadingBarrierTest,
    testing::Values(LeadingBarrierCase{"after_a_device_write", true, Gpu::kBoth, VK_SUCCESS},
                    LeadingBarrierCase{"after_a_device_write_unordered", true, Gpu::kClosing,
                                       VK_ERROR_VALIDATION_FAILED_EXT},
                    LeadingBarrierCase{"after_host_writes_only", false, Gpu::kClosing, VK_SUCCESS}),
    [](const testing::TestParamInfo<LeadingBarrierCase>& test) { return std::string(test.param.what); });

struct RangeCase {
    const char* what;
    VkDeviceSize offset;
    VkDeviceSize size;
    VkResult expected;
};

void PrintTo(const RangeCase& range, std::ostream* out) { *out << range.what; }

class MappedRangeTest : public testing::TestWithParam<RangeCase> {};

// The profile's atom is 64 bytes; the allocation is 4096 + 32 bytes long.
TEST_P(MappedRangeTest, RangesKeepToTheAtomSize) {
    const RangeCase& range = GetParam();
    Gpu gpu("mali");
    // The offsets and sizes of the cases are chosen for an atom of 64 bytes. With another atom
    // they would test something else, so the test stops here.
    ASSERT_EQ(gpu.limits.nonCoherentAtomSize, 64u);
    const Buffer buffer = gpu.buffer(4096 + 32, gpu.type_with(kVisible | kCached, kCoherent));
    gpu.map(buffer);
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flush" : "invalidate");
        // A new capture for each turn, so that the lines of the flush and of the invalidation are
        // counted apart.
        StderrCapture capture;
        EXPECT_EQ(gpu.sync(buffer, flush, range.offset, range.size), range.expected);
        EXPECT_EQ(capture.lines().size(), range.expected == VK_SUCCESS ? 0u : 1u);
    }
}

// Offset 4096 is 64 atoms in, and its size of 32 is allowed only because it reaches the end of the
// 4128 bytes. The same 32 bytes from offset 0 end in mid-atom and are refused. The last case is
// made of whole atoms, 8192 / 64 = 128, but runs beyond the mapping.
INSTANTIATE_TEST_SUITE_P(Ranges, MappedRangeTest,
                         testing::Values(RangeCase{"whole", 0, VK_WHOLE_SIZE, VK_SUCCESS},
                                         RangeCase{"atoms", 64, 128, VK_SUCCESS},
                                         RangeCase{"tail_to_the_end", 4096, 32, VK_SUCCESS},
                                         RangeCase{"tail_whole", 4096, VK_WHOLE_SIZE, VK_SUCCESS},
                                         RangeCase{"offset_off_atom", 32, 64, VK_ERROR_VALIDATION_FAILED_EXT},
                                         RangeCase{"size_off_atom", 0, 32, VK_ERROR_VALIDATION_FAILED_EXT},
                                         RangeCase{"past_the_mapping", 0, 8192, VK_ERROR_VALIDATION_FAILED_EXT}),
                         [](const testing::TestParamInfo<RangeCase>& test) { return std::string(test.param.what); });

// --- Compute pipelines --------------------------------------------------------

struct PipelineCase {
    const char* profile;
    const char* shader;                   // see CMakeLists.txt
    std::optional<std::uint32_t> size_x;  // specialisation constant 0
    VkResult expected;
    // The default is the common start of limit names such as maxComputeWorkGroupInvocations and
    // maxComputeSharedMemorySize, so it fits a refusal over either; cases about a shader
    // capability name their own text.
    const char* refusal = "maxCompute";  // in the refusal's line
};

void PrintTo(const PipelineCase& pipeline, std::ostream* out) {
    *out << (*pipeline.profile ? pipeline.profile : "no profile") << " " << pipeline.shader;
    if (pipeline.size_x) *out << " x=" << *pipeline.size_x;
}

class PipelineTest : public testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineTest, WorkgroupsKeepToTheProfile) {
    const PipelineCase& pipeline = GetParam();
    Gpu gpu(pipeline.profile);
    // Left unset here because compute_pipeline() fills it before the call, so a layer that refuses
    // without writing null does not pass unnoticed.
    VkPipeline made;
    StderrCapture capture;
    EXPECT_EQ(gpu.compute_pipeline(pipeline.shader, pipeline.size_x, &made), pipeline.expected);
    const auto lines = capture.lines();
    if (pipeline.expected == VK_SUCCESS) {
        EXPECT_NE(made, VK_NULL_HANDLE);
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(made, VK_NULL_HANDLE);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(pipeline.refusal), std::string::npos) << lines[0];
    }
}

constexpr VkResult kRefused = VK_ERROR_VALIDATION_FAILED_EXT;

// Empty braces leave the shader's own constant in place. A size of 128 is exactly the minimum
// profile's limit and passes, while 512 does not; the Mali-style profile takes 512 and refuses
// 1024. The 20 KiB are 20480 bytes, over the 16384 of the two small profiles and under the 32768
// of the Mali-style one. An empty profile name runs the shader with no profile in force.
INSTANTIATE_TEST_SUITE_P(
    Shaders, PipelineTest,
    testing::Values(
        PipelineCase{"minimum", "local_64", {}, VK_SUCCESS}, PipelineCase{"minimum", "local_512", {}, kRefused},
        PipelineCase{"raspberry_pi", "local_512", {}, kRefused}, PipelineCase{"mali", "local_512", {}, VK_SUCCESS},
        PipelineCase{"discrete", "local_512", {}, VK_SUCCESS}, PipelineCase{"", "local_512", {}, VK_SUCCESS},
        // A size from a specialisation constant, through the WorkgroupSize
        // built-in (SPIR-V 1.3) and through LocalSizeId (SPIR-V 1.6).
        PipelineCase{"minimum", "constant_builtin", 128, VK_SUCCESS},
        PipelineCase{"minimum", "constant_builtin", 512, kRefused},
        PipelineCase{"mali", "constant_mode_id", 512, VK_SUCCESS},
        PipelineCase{"mali", "constant_mode_id", 1024, kRefused},
        // 20 KiB of shared memory; from SPIR-V 1.4 on the entry point lists it.
        PipelineCase{"minimum", "shared_20k", {}, kRefused},
        PipelineCase{"raspberry_pi", "shared_20k_listed", {}, kRefused},
        PipelineCase{"mali", "shared_20k", {}, VK_SUCCESS}, PipelineCase{"mali", "shared_20k_listed", {}, VK_SUCCESS},
        // Subgroup arithmetic only where the profile has it; basic everywhere.
        PipelineCase{"minimum", "subgroup_add", {}, kRefused, "GroupNonUniformArithmetic"},
        PipelineCase{"raspberry_pi", "subgroup_add", {}, kRefused, "GroupNonUniformArithmetic"},
        PipelineCase{"mali", "subgroup_add", {}, VK_SUCCESS}, PipelineCase{"discrete", "subgroup_add", {}, VK_SUCCESS},
        PipelineCase{"", "subgroup_add", {}, VK_SUCCESS}, PipelineCase{"minimum", "subgroup_elect", {}, VK_SUCCESS},
        PipelineCase{"raspberry_pi", "subgroup_elect", {}, VK_SUCCESS},
        // 64-bit integers and doubles only where the profile has them.
        PipelineCase{"minimum", "int64_add", {}, kRefused, "capability Int64 needs shaderInt64"},
        PipelineCase{"raspberry_pi", "int64_add", {}, kRefused, "capability Int64 needs shaderInt64"},
        PipelineCase{"raspberry_pi", "float64_add", {}, kRefused, "capability Float64 needs shaderFloat64"},
        PipelineCase{"mali", "int64_add", {}, VK_SUCCESS},
        PipelineCase{"mali", "float64_add", {}, kRefused, "capability Float64 needs shaderFloat64"},
        PipelineCase{"discrete", "int64_add", {}, VK_SUCCESS}, PipelineCase{"discrete", "float64_add", {}, VK_SUCCESS},
        PipelineCase{"", "float64_add", {}, VK_SUCCESS}));

// Each profile's 64-bit shader arithmetic, in both queries that report it.
struct ShaderFeatureCase {
    const char* profile;
    bool int64;
    bool float64;
};

class ShaderFeatureTest : public testing::TestWithParam<ShaderFeatureCase> {};

TEST_P(ShaderFeatureTest, ReportsTheProfilesShaderFeatures) {
    const ShaderFeatureCase& expected = GetParam();
    Gpu gpu(expected.profile);
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(gpu.physical, &features);
    auto features2 = zeroed<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    vkGetPhysicalDeviceFeatures2(gpu.physical, &features2);
    // The loop applies the same expectations to the Vulkan 1.0 answer and to the newer one, so a
    // profile that changed only one of them fails.
    for (const VkPhysicalDeviceFeatures& reported : {features, features2.features}) {
        EXPECT_EQ(reported.shaderInt64 == VK_TRUE, expected.int64);
        EXPECT_EQ(reported.shaderFloat64 == VK_TRUE, expected.float64);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ShaderFeatureTest,
                         testing::Values(ShaderFeatureCase{"minimum", false, false},
                                         ShaderFeatureCase{"raspberry_pi", false, false},
                                         ShaderFeatureCase{"mali", true, false},
                                         ShaderFeatureCase{"discrete", true, true}, ShaderFeatureCase{"", true, true}),
                         [](const testing::TestParamInfo<ShaderFeatureCase>& test) {
                             // GoogleTest does not accept an empty name for a case, so the one
                             // without a profile gets a name here.
                             return std::string(*test.param.profile ? test.param.profile : "no_profile");
                         });

// Each profile's subgroups, in both structures that report them.
struct SubgroupCase {
    const char* profile;
    std::uint32_t size;
    bool arithmetic;
};

class SubgroupTest : public testing::TestWithParam<SubgroupCase> {};

TEST_P(SubgroupTest, ReportsTheProfilesSubgroups) {
    const SubgroupCase& expected = GetParam();
    Gpu gpu(expected.profile);
    auto subgroups = zeroed<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    auto vulkan11 = zeroed<VkPhysicalDeviceVulkan11Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
    // Builds its own chain, since the Gpu's members have no structure for subgroups. One query
    // then fills both places that report them, from the same call.
    subgroups.pNext = &vulkan11;
    auto properties2 = zeroed<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    properties2.pNext = &subgroups;
    vkGetPhysicalDeviceProperties2(gpu.physical, &properties2);
    EXPECT_EQ(subgroups.subgroupSize, expected.size);
    EXPECT_EQ(vulkan11.subgroupSize, expected.size);
    EXPECT_TRUE(subgroups.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT);
    EXPECT_TRUE(subgroups.supportedOperations & VK_SUBGROUP_FEATURE_BASIC_BIT);
    EXPECT_EQ((subgroups.supportedOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) != 0, expected.arithmetic);
    // Compares the whole mask and not only the arithmetic bit, so the two structures cannot differ
    // in any other operation.
    EXPECT_EQ(vulkan11.subgroupSupportedOperations, subgroups.supportedOperations);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SubgroupTest,
                         testing::Values(SubgroupCase{"minimum", 1, false}, SubgroupCase{"raspberry_pi", 16, false},
                                         SubgroupCase{"mali", 16, true}, SubgroupCase{"discrete", 32, true}),
                         [](const testing::TestParamInfo<SubgroupCase>& test) {
                             return std::string(test.param.profile);
                         });

// --- Storage buffer descriptors -----------------------------------------------

struct DescriptorCase {
    const char* what;
    const char* profile;
    VkDeviceSize buffer_size;
    VkDeviceSize offset;
    VkDeviceSize range;
    // Null means that the descriptor is accepted. Otherwise this is text that the single line on
    // stderr must contain, and it also decides which result the submissions are to give.
    const char* limit;  // named in the message, if refused
};

void PrintTo(const DescriptorCase& descriptor, std::ostream* out) { *out << descriptor.what; }

class DescriptorTest : public testing::TestWithParam<DescriptorCase> {};

// vkUpdateDescriptorSets cannot fail: a descriptor out of the profile's
// limits fails every submission after it, and a wait on the fence of one of
// these still returns.
TEST_P(DescriptorTest, StorageDescriptorsKeepToTheProfile) {
    const DescriptorCase& descriptor = GetParam();
    Gpu gpu(descriptor.profile);
    const Buffer buffer = gpu.buffer(descriptor.buffer_size, gpu.type_with(kVisible));
    std::vector<std::string> lines;
    {
        // The capture ends before the submissions, so the count of lines is that of the descriptor
        // update alone.
        StderrCapture capture;
        gpu.write_storage_descriptor(buffer, descriptor.offset, descriptor.range);
        lines = capture.lines();
    }
    const VkResult expected = descriptor.limit ? VK_ERROR_VALIDATION_FAILED_EXT : VK_SUCCESS;
    // Two submissions, because the refusal has to last: an error reported once and then forgotten
    // would let the second one through.
    for (int submission = 0; submission < 2; ++submission) {
        const VkFence done = gpu.fence();
        // The submission holds no commands, so nothing uses the descriptor. The update alone is
        // what makes it fail.
        EXPECT_EQ(gpu.submit(VK_NULL_HANDLE, done), expected) << "submission " << submission;
        EXPECT_EQ(gpu.wait(done), VK_SUCCESS) << "submission " << submission;
    }
    if (!descriptor.limit) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(descriptor.limit), std::string::npos) << lines[0];
}

// 134217728 bytes, the number that the texts expected below quote.
constexpr VkDeviceSize kRealStorageRange = VkDeviceSize{1} << 27;  // lavapipe's

// Offset 16 is refused where the alignment is 256 and accepted on the discrete profile, where it
// is 16. That profile reports a range of nearly 4 GiB, more than lavapipe can bind: 134217984
// bytes keep to the profile but not to the real device, and the line must say so. On the minimum
// profile the same size already breaks the profile's own limit.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, DescriptorTest,
    testing::Values(
        DescriptorCase{"aligned", "minimum", 1024, 256, 256, nullptr},
        DescriptorCase{"misaligned", "minimum", 1024, 16, 256, "minStorageBufferOffsetAlignment 256"},
        DescriptorCase{"misaligned_whole", "mali", 1024, 64, VK_WHOLE_SIZE, "minStorageBufferOffsetAlignment 256"},
        DescriptorCase{"aligned_on_discrete", "discrete", 1024, 16, 256, nullptr},
        DescriptorCase{"as_large_as_lavapipe_can", "discrete", kRealStorageRange, 0, kRealStorageRange, nullptr},
        DescriptorCase{"larger_than_lavapipe_can", "discrete", kRealStorageRange + 256, 0, VK_WHOLE_SIZE,
                       "real device's 134217728"},
        DescriptorCase{"larger_than_the_profile", "minimum", kRealStorageRange + 256, 0, kRealStorageRange + 256,
                       "maxStorageBufferRange 134217728"}),
    [](const testing::TestParamInfo<DescriptorCase>& test) { return std::string(test.param.what); });

// --- Injected faults ------------------------------------------------------------

enum class Counted { allocate, pipeline, device };

// `call` says which call the test repeats, and `results` what each turn must return; its length is
// the number of turns. The plan in `faults` may name other calls besides.
struct FaultCase {
    const char* faults;
    Counted call;
    std::vector<VkResult> results;  // of the calls in turn
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.faults; }

class FaultTest : public testing::TestWithParam<FaultCase> {
protected:
    // The counts belong to the process and outlive a test. Without a restart, calls made by an
    // earlier test with the same plan would move the turn on which the fault fires.
    void SetUp() override { restart_fault_counts(); }
};

TEST_P(FaultTest, TheCallFailsOnItsTurn) {
    const FaultCase& fault = GetParam();
    Gpu gpu("", fault.faults);  // the faults need no profile
    for (std::size_t call = 0; call < fault.results.size(); ++call) {
        VkResult result = VK_SUCCESS;
        if (fault.call == Counted::allocate) {
            VkDeviceMemory memory;
            result = gpu.allocate(4096, 0, &memory);
        } else if (fault.call == Counted::pipeline) {
            VkPipeline pipeline;
            result = gpu.compute_pipeline("local_64", {}, &pipeline);
            // A handle must be null exactly when its creation failed, for an injected fault as for
            // a real one.
            EXPECT_EQ(pipeline == VK_NULL_HANDLE, result != VK_SUCCESS);
        } else {
            VkDevice device;
            result = gpu.create_device(&device);
            // The Gpu knows nothing of this device, so it is destroyed here, before the next turn.
            if (result == VK_SUCCESS) vkDestroyDevice(device, nullptr);
        }
        EXPECT_EQ(result, fault.results[call]) << "call " << call + 1 << " in the test";
    }
}

constexpr VkResult kOk = VK_SUCCESS;
constexpr VkResult kNoDeviceMemory = VK_ERROR_OUT_OF_DEVICE_MEMORY;

// A number picks one turn, counted from 1, and a name without a number fails every turn. In the
// case with two names, submit:1 never fires because the test submits nothing, and it does not
// disturb the count for pipelines. For device:3 the Gpu's constructor takes the first turn, so the
// test's second call is the third.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(FaultCase{"allocate:2", Counted::allocate, {kOk, kNoDeviceMemory, kOk, kOk}},
                    FaultCase{"allocate:1,allocate:3", Counted::allocate, {kNoDeviceMemory, kOk, kNoDeviceMemory, kOk}},
                    FaultCase{"allocate", Counted::allocate, {kNoDeviceMemory, kNoDeviceMemory}},
                    FaultCase{"submit:1,pipeline:2", Counted::pipeline, {kOk, VK_ERROR_OUT_OF_HOST_MEMORY, kOk}},
                    // The Gpu's own device is the first vkCreateDevice.
                    FaultCase{"device:3", Counted::device, {kOk, VK_ERROR_INITIALIZATION_FAILED, kOk}}));

TEST(InstanceFaultTest, TheInstanceFailsOnItsTurn) {
    restart_fault_counts();
    std::vector<VkResult> results;
    for (int call = 0; call < 3; ++call) {
        VkInstance instance;
        // The same plan each time, so the count runs on over the three instances and only the
        // second fails.
        results.push_back(create_instance("", "instance:2", &instance));
        if (results.back() == VK_SUCCESS) vkDestroyInstance(instance, nullptr);
    }
    EXPECT_EQ(results, (std::vector<VkResult>{kOk, VK_ERROR_INITIALIZATION_FAILED, kOk}));

    VkInstance instance;
    // A fault without a number needs no particular count, so there is no restart before it. It
    // also shows that a plan works together with a profile.
    EXPECT_EQ(create_instance("mali", "instance", &instance), VK_ERROR_INITIALIZATION_FAILED);
}

TEST(EnumerationFaultTest, EnumerationFailsButTheInstanceStands) {
    VkInstance instance;
    ASSERT_EQ(create_instance("", "enumerate", &instance), VK_SUCCESS);
    std::uint32_t count = 0;
    // Already the call that asks for the count fails. The instance was made successfully and is
    // still the test's to destroy.
    EXPECT_EQ(vkEnumeratePhysicalDevices(instance, &count, nullptr), VK_ERROR_INITIALIZATION_FAILED);
    vkDestroyInstance(instance, nullptr);
}

// Counts are per process: they go on in a later instance.
TEST(FaultCountTest, CountsGoOnAcrossInstances) {
    restart_fault_counts();
    VkDeviceMemory memory;
    {
        Gpu first("", "allocate:2");
        EXPECT_EQ(first.allocate(4096, 0, &memory), kOk);
    }
    Gpu second("", "allocate:2");
    // The first allocation of this Gpu but the second of the process under this plan, so it is the
    // one that fails; the next is the third and passes.
    EXPECT_EQ(second.allocate(4096, 0, &memory), kNoDeviceMemory);
    EXPECT_EQ(second.allocate(4096, 0, &memory), kOk);
}

class LostDeviceTest : public testing::TestWithParam<const char*> {
protected:
    // Both plans speak of the second call, which is the second of this test only if the counts
    // start from zero.
    void SetUp() override { restart_fault_counts(); }
};

// Lost by the second submission or by the second wait: from then on the
// device is lost to every submission and fence query, and none hangs; another
// device goes on working.
TEST_P(LostDeviceTest, ALostDeviceStaysLost) {
    // The two plans differ in a single place: under submit:2 the second submission reports the
    // loss, and under wait:2 it succeeds and the wait after it reports the loss.
    const bool by_submit = std::string(GetParam()) == "submit:2";
    Gpu gpu("", GetParam());
    const Buffer from = gpu.buffer(4096, 0);
    const Buffer to = gpu.buffer(4096, 0);
    // Recorded once and submitted several times. Both runs write `to`, and the leading barrier in
    // the commands orders the second after the first, so the injected fault is the only reason to
    // fail.
    const VkCommandBuffer commands = gpu.copy_commands(from, to, 4096);

    const VkFence first = gpu.fence();
    ASSERT_EQ(gpu.submit(commands, first), VK_SUCCESS);
    ASSERT_EQ(gpu.wait(first), VK_SUCCESS);
    const VkFence second = gpu.fence();
    EXPECT_EQ(gpu.submit(commands, second), by_submit ? VK_ERROR_DEVICE_LOST : VK_SUCCESS);
    EXPECT_EQ(gpu.wait(second), VK_ERROR_DEVICE_LOST);

    EXPECT_EQ(vkGetFenceStatus(gpu.device, second), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(gpu.wait(first), VK_ERROR_DEVICE_LOST) << "even a signalled fence";
    const VkFence third = gpu.fence();
    EXPECT_EQ(gpu.submit(commands, third), VK_ERROR_DEVICE_LOST);
    // This fence belongs to no accepted submission and nothing will signal it. With an endless
    // timeout the wait returns only because the lost device answers at once.
    EXPECT_EQ(gpu.wait(third), VK_ERROR_DEVICE_LOST) << "a fence never submitted";
    EXPECT_EQ(vkQueueWaitIdle(gpu.queue), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(vkDeviceWaitIdle(gpu.device), VK_ERROR_DEVICE_LOST);

    // Made from the same physical device after the loss, to show that the loss is kept for each
    // device and not for the process or the instance.
    VkDevice other;
    ASSERT_EQ(gpu.create_device(&other), VK_SUCCESS);
    VkQueue other_queue;
    vkGetDeviceQueue(other, 0, 0, &other_queue);
    auto info = zeroed<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence;
    ASSERT_EQ(vkCreateFence(other, &info, nullptr, &fence), VK_SUCCESS);
    // No batches, only a fence: the shortest submission that still gives the wait below something
    // to finish on.
    EXPECT_EQ(vkQueueSubmit(other_queue, 0, nullptr, fence), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(other, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    vkDestroyFence(other, fence, nullptr);
    vkDestroyDevice(other, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Faults, LostDeviceTest, testing::Values("submit:2", "wait:2"),
                         [](const testing::TestParamInfo<const char*>& test) {
                             // Takes the text before the colon, so "submit:2" becomes "submit"; a
                             // test name may not contain a colon.
                             return std::string(test.param).substr(0, std::string(test.param).find(':'));
                         });

// --- Configuration ------------------------------------------------------------

struct BadValueCase {
    const char* variable;
    const char* value;
};

void PrintTo(const BadValueCase& bad, std::ostream* out) { *out << bad.variable << "=" << bad.value; }

class BadValueTest : public testing::TestWithParam<BadValueCase> {};

TEST_P(BadValueTest, TheInstanceFailsWithOneLineNamingTheValue) {
    const BadValueCase& bad = GetParam();
    // Decides which of the two arguments of create_instance() gets the bad value. The other is
    // empty and so unset, which leaves one possible cause for the failure.
    const bool profile = std::string(bad.variable) == "PELKAR_DEVICE_PROFILE";
    VkInstance instance;
    StderrCapture capture;
    EXPECT_EQ(create_instance(profile ? bad.value : "", profile ? "" : bad.value, &instance),
              VK_ERROR_INITIALIZATION_FAILED);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The value must appear in quotation marks, so that a trailing comma or an odd character in it
    // can be seen.
    EXPECT_NE(lines[0].find(std::string("\"") + bad.value + "\""), std::string::npos) << lines[0];
    if (profile) {
        // A wrong profile name also has to bring the list of right ones, in this order and form; a
        // new profile in the layer changes this text.
        EXPECT_NE(lines[0].find("minimum, raspberry_pi, discrete, mali, non_coherent"), std::string::npos) << lines[0];
    }
}

// "Mali" shows that case matters. Turns count from 1, so 0 is wrong, as are a missing number, text
// after it and a minus sign. The 23-digit number is too large for 64 bits and must be refused, not
// wrapped round. The commas at the end and at the start each leave an empty entry.
INSTANTIATE_TEST_SUITE_P(Values, BadValueTest,
                         testing::Values(BadValueCase{"PELKAR_DEVICE_PROFILE", "bogus"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE", "Mali"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", "allocate:0"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", "allocate:"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", "allocate:2x"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", "submit:-1"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", "wait:99999999999999999999999"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", "frobnicate:1"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", "allocate:1,"},
                                         BadValueCase{"PELKAR_DEVICE_PROFILE_FAULTS", ",submit:1"}));

// --- Where the loader puts the layer ------------------------------------------

struct OrderCase {
    const char* what;
    const char* instance_layers;  // VK_INSTANCE_LAYERS
    bool validation_sees_the_profile;
};

void PrintTo(const OrderCase& order, std::ostream* out) { *out << order.instance_layers; }

class LayerOrderTest : public testing::TestWithParam<OrderCase> {};

// Called by the validation layer for each message; `messages` is the pointer given as pUserData. A
// message may have no ID, hence the test for null. Returning VK_FALSE lets the call that caused
// the message go ahead.
VKAPI_ATTR VkBool32 VKAPI_CALL collect_message(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                               const VkDebugUtilsMessengerCallbackDataEXT* data, void* messages) {
    if (data->pMessageIdName) static_cast<std::vector<std::string>*>(messages)->push_back(data->pMessageIdName);
    return VK_FALSE;
}

// The application enables the validation layer itself, as pelkar does. A
// storage descriptor at offset 16 suits lavapipe but not the minimum profile:
// validation flags it only if it sits above the profile layer.
TEST_P(LayerOrderTest, ValidationSeesTheProfileOnlyFromAbove) {
    const OrderCase& order = GetParam();
    // Skips instead of failing, because the validation layer is installed apart from this project
    // and a machine may lack it.
    if (!has_layer(kValidationLayer)) GTEST_SKIP() << kValidationLayer << " is not installed";
    // Must be in place before the instance is made, since the loader reads it then.
    const ScopedEnvironment layers("VK_INSTANCE_LAYERS", order.instance_layers);
    ASSERT_TRUE(has_layer(kValidatedLayer));
    // The debug extension is enabled here because the messenger below is created through it.
    Gpu gpu("minimum", "", {kValidationLayer}, {VK_EXT_DEBUG_UTILS_EXTENSION_NAME});
    std::vector<std::string> messages;
    auto info = zeroed<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    info.pfnUserCallback = &collect_message;
    info.pUserData = &messages;
    // The loader does not export extension functions for linking, so their addresses are asked of
    // the instance. They are null when the extension is not enabled, which the ASSERT below
    // catches.
    const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(gpu.instance, "vkCreateDebugUtilsMessengerEXT"));
    const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(gpu.instance, "vkDestroyDebugUtilsMessengerEXT"));
    ASSERT_TRUE(create && destroy);
    VkDebugUtilsMessengerEXT messenger;
    ASSERT_EQ(create(gpu.instance, &info, nullptr, &messenger), VK_SUCCESS);
    // Handed to the Gpu because the messenger must go before its instance, and the Gpu destroys
    // the instance itself.
    gpu.later([&gpu, destroy, messenger] { destroy(gpu.instance, messenger, nullptr); });

    const Buffer buffer = gpu.buffer(1024, gpu.type_with(kVisible));
    {
        const StderrCapture quiet;  // the profile layer's own line
        gpu.write_storage_descriptor(buffer, 16, 256);
    }
    // Counts only the message about the alignment of storage buffer offsets; anything else that
    // validation has to say does not affect the outcome. One or more of them turn into true.
    const bool flagged = std::count(messages.begin(), messages.end(), "VUID-VkWriteDescriptorSet-descriptorType-00328");
    EXPECT_EQ(flagged, order.validation_sees_the_profile) << order.what;
}

// The cases are named by their index, because `what` is a sentence with spaces and a test name
// cannot hold those.
INSTANTIATE_TEST_SUITE_P(
    Loader, LayerOrderTest,
    testing::Values(OrderCase{"the meta-layer puts validation first", kValidatedLayer, true},
                    OrderCase{"layers the application enables go beneath those of VK_INSTANCE_LAYERS", kLayer, false},
                    // Debian 12's loader (1.3.239) orders these by where it found their
                    // manifests, and it searches VK_ADD_LAYER_PATH first. A loader that
                    // keeps the order as listed fails this case: README.md can then say so.
                    OrderCase{"the loader does not keep the order of VK_INSTANCE_LAYERS",
                              "VK_LAYER_KHRONOS_validation:VK_LAYER_PELKAR_device_profile", false}),
    [](const testing::TestParamInfo<OrderCase>& test) { return "case_" + std::to_string(test.index); });

}  // namespace
