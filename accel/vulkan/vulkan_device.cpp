#include "accel/vulkan/vulkan_device.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "accel/vulkan/errors.hpp"
#include "accel/vulkan/kernel_format.hpp"

namespace pelkar::detail::vulkan {
namespace {

constexpr std::size_t kSlotCount = 3;
// The two buffers of a launch and its status word.
constexpr std::uint32_t kBindingCount = 3;
// Blocking copies go through staging memory of at most this size, so that
// filling a large array does not double its footprint in host memory.
constexpr std::size_t kTransferChunkBytes = std::size_t{16} << 20;
// The most parameter bytes a launch may push; Vulkan guarantees 128.
constexpr std::uint32_t kMaxParamBytes = 128;

constexpr vk::BufferUsageFlags kBufferUsage = vk::BufferUsageFlagBits::eStorageBuffer |
                                              vk::BufferUsageFlagBits::eTransferSrc |
                                              vk::BufferUsageFlagBits::eTransferDst;

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// The local size that a compute shader's SPIR-V declares, or 0 when it uses
// none that can be read without specialisation.
std::uint32_t declared_local_size_x(std::span<const std::uint32_t> spirv) {
    constexpr std::uint32_t kMagic = 0x07230203, kOpExecutionMode = 16, kLocalSize = 17;
    if (spirv.size() < 5 || spirv[0] != kMagic) return 0;
    for (std::size_t at = 5; at < spirv.size();) {
        const std::uint32_t words = spirv[at] >> 16, opcode = spirv[at] & 0xFFFF;
        if (words == 0 || at + words > spirv.size()) return 0;
        if (opcode == kOpExecutionMode && words >= 6 && spirv[at + 2] == kLocalSize) return spirv[at + 3];
        at += words;
    }
    return 0;
}

void record_begin(const vk::raii::CommandBuffer& commands) {
    commands.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    // Orders this submission's work after everything submitted before it.
    const vk::MemoryBarrier after_earlier(
        vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite,
        vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferRead |
            vk::AccessFlagBits::eTransferWrite);
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer,
                             vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer, {},
                             after_earlier, {}, {});
}

void record_end(const vk::raii::CommandBuffer& commands) {
    // A fence alone does not make device writes visible to the host.
    const vk::MemoryBarrier to_host(vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eHostRead);
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    commands.end();
}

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

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

bool has_extension(const vk::raii::PhysicalDevice& physical, const char* name) {
    const auto extensions = physical.enumerateDeviceExtensionProperties();
    return std::any_of(extensions.begin(), extensions.end(), [&](const vk::ExtensionProperties& extension) {
        return std::strcmp(extension.extensionName, name) == 0;
    });
}

}  // namespace

// ---------------------------------------------------------------------------

VulkanBuffer::VulkanBuffer(VulkanDevice& owner, std::size_t size_bytes, vk::raii::Buffer buffer,
                           vk::raii::DeviceMemory memory)
    : DeviceBuffer(size_bytes), owner_(owner), buffer_(std::move(buffer)), memory_(std::move(memory)) {}

VulkanBuffer::~VulkanBuffer() { owner_.wait_quietly(last_use); }

VulkanDevice::Context::Context(vk::raii::Device logical, vk::raii::Queue compute_queue)
    : device(std::move(logical)), queue(std::move(compute_queue)), set_layout(nullptr), pipeline_layout(nullptr),
      descriptor_pool(nullptr), command_pool(nullptr) {}

VulkanDevice::Context::~Context() {
    // Nothing may be destroyed while the queue still uses it; there is no one
    // left to tell of a failure here.
    if (*device) static_cast<void>(device.getDispatcher()->vkDeviceWaitIdle(*device));
}

namespace {

// The limits the engine plans with: a tile must fit the workgroup limits and,
// one word per thread, the shared memory.
accelerator_limits limits_of(const DeviceInfo& info) {
    const auto& l = info.limits;
    accelerator_limits limits{std::min({l.maxComputeWorkGroupInvocations, l.maxComputeWorkGroupSize[0],
                                        l.maxComputeSharedMemorySize / std::uint32_t{4}}),
                              l.maxStorageBufferRange,
                              static_cast<std::uint32_t>(l.minStorageBufferOffsetAlignment),
                              info.max_allocation_bytes,
                              {}};
    for (std::uint32_t i = 0; i < info.memory.memoryHeapCount; ++i)
        limits.heaps.push_back({info.memory.memoryHeaps[i].size,
                                static_cast<bool>(info.memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal)});
    return limits;
}

}  // namespace

VulkanDevice::VulkanDevice(std::shared_ptr<Instance> instance, vk::raii::PhysicalDevice physical, DeviceInfo info)
    : instance_(std::move(instance)), physical_(std::move(physical)), info_(std::move(info)),
      limits_(limits_of(info_)) {}

VulkanDevice::~VulkanDevice() = default;

VulkanDevice::Context& VulkanDevice::context() {
    if (context_) return *context_;
    const float priority = 1.0f;
    const vk::DeviceQueueCreateInfo queue_info({}, info_.queue_family, 1, &priority);
    vk::raii::Device device(physical_, vk::DeviceCreateInfo({}, queue_info));
    vk::raii::Queue queue(device, info_.queue_family, 0);
    Context& made = context_.emplace(std::move(device), std::move(queue));
    try {
        std::array<vk::DescriptorSetLayoutBinding, kBindingCount> bindings;
        for (std::uint32_t i = 0; i < kBindingCount; ++i)
            bindings[i] = vk::DescriptorSetLayoutBinding(i, vk::DescriptorType::eStorageBuffer, 1,
                                                         vk::ShaderStageFlagBits::eCompute);
        made.set_layout = vk::raii::DescriptorSetLayout(made.device, vk::DescriptorSetLayoutCreateInfo({}, bindings));
        const vk::PushConstantRange params(vk::ShaderStageFlagBits::eCompute, 0,
                                           std::min(kMaxParamBytes, info_.limits.maxPushConstantsSize));
        const vk::DescriptorSetLayout set_layout = *made.set_layout;
        made.pipeline_layout = vk::raii::PipelineLayout(made.device, vk::PipelineLayoutCreateInfo({}, set_layout, params));

        const vk::DescriptorPoolSize pool_size(vk::DescriptorType::eStorageBuffer, kBindingCount * kSlotCount);
        made.descriptor_pool = vk::raii::DescriptorPool(
            made.device,
            vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, kSlotCount, pool_size));
        made.command_pool = vk::raii::CommandPool(
            made.device,
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, info_.queue_family));

        const std::vector<vk::DescriptorSetLayout> set_layouts(kSlotCount, set_layout);
        vk::raii::DescriptorSets sets(made.device, vk::DescriptorSetAllocateInfo(*made.descriptor_pool, set_layouts));
        vk::raii::CommandBuffers commands(
            made.device, vk::CommandBufferAllocateInfo(*made.command_pool, vk::CommandBufferLevel::ePrimary, kSlotCount));
        for (std::size_t i = 0; i < kSlotCount; ++i)
            made.slots.push_back(Slot{std::move(commands[i]), vk::raii::Fence(made.device, vk::FenceCreateInfo()),
                                      std::move(sets[i]), make_staging(sizeof(std::uint32_t)), 0, true, false, {},
                                      nullptr});
    } catch (...) {
        context_.reset();
        throw;
    }
    return made;
}

// ---------------------------------------------------------------------------
// Memory

vk::raii::Buffer VulkanDevice::make_buffer(std::size_t size_bytes) {
    // Vulkan refuses empty buffers; one word stands in for an empty range.
    const vk::DeviceSize size = std::max<std::size_t>(size_bytes, 4);
    return vk::raii::Buffer(context().device, vk::BufferCreateInfo({}, size, kBufferUsage));
}

vk::raii::DeviceMemory VulkanDevice::allocate_memory(const vk::raii::Buffer& buffer, vk::MemoryPropertyFlags required,
                                                     vk::MemoryPropertyFlags preferred) {
    const vk::MemoryRequirements needs = buffer.getMemoryRequirements();
    if (needs.size > info_.max_allocation_bytes)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": an allocation of " + size_text(needs.size) +
                                    " exceeds its maxMemoryAllocationSize of " +
                                    size_text(info_.max_allocation_bytes) + ".",
                                kOutOfDeviceMemory);
    // Flags are required and preferred, never matched exactly: some devices
    // (lavapipe) have a single type that is everything at once.
    std::optional<std::uint32_t> type;
    for (const auto wanted : {required | preferred, required}) {
        for (std::uint32_t i = 0; i < info_.memory.memoryTypeCount && !type; ++i)
            if ((needs.memoryTypeBits & (1u << i)) && (info_.memory.memoryTypes[i].propertyFlags & wanted) == wanted)
                type = i;
        if (type) break;
    }
    if (!type)
        throw runtime_exception("Vulkan device \"" + info_.path + "\" has no memory type with the flags " +
                                    vk::to_string(required) + " for a buffer.",
                                kOutOfDeviceMemory);
    const vk::DeviceSize heap = info_.memory.memoryHeaps[info_.memory.memoryTypes[*type].heapIndex].size;
    if (needs.size > heap)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": an allocation of " + size_text(needs.size) +
                                    " exceeds its memory heap of " + size_text(heap) + ".",
                                kOutOfDeviceMemory);
    vk::raii::DeviceMemory memory(context().device, vk::MemoryAllocateInfo(needs.size, *type));
    buffer.bindMemory(*memory, 0);
    return memory;
}

std::shared_ptr<DeviceBuffer> VulkanDevice::allocate(std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    report_validation_messages();
    report_faults_without_output();
    auto made = translated([&] {
        auto buffer = make_buffer(size_bytes);
        auto memory = allocate_memory(buffer, {}, vk::MemoryPropertyFlagBits::eDeviceLocal);
        return std::make_shared<VulkanBuffer>(*this, size_bytes, std::move(buffer), std::move(memory));
    });
    report_validation_messages();
    return made;
}

VulkanDevice::Staging VulkanDevice::make_staging(std::size_t size_bytes) {
    auto buffer = make_buffer(size_bytes);
    auto memory = allocate_memory(buffer, vk::MemoryPropertyFlagBits::eHostVisible,
                                  vk::MemoryPropertyFlagBits::eHostCoherent | vk::MemoryPropertyFlagBits::eHostCached);
    auto* mapped = static_cast<std::byte*>(memory.mapMemory(0, VK_WHOLE_SIZE));
    return Staging{std::move(buffer), std::move(memory), mapped, size_bytes};
}

VulkanDevice::Staging& VulkanDevice::acquire_staging(std::size_t size_bytes) {
    auto& ctx = context();
    poll_completed();
    Staging* best = nullptr;
    for (auto& staging : ctx.staging)
        if (!staging->owner && staging->busy_until <= ctx.completed && staging->size_bytes >= size_bytes &&
            (!best || staging->size_bytes < best->size_bytes))
            best = staging.get();
    if (!best) {
        // Small requests (a pass's partial sums) share one rounded size, so
        // that the pool settles after the first pass.
        const std::size_t rounded = (std::max<std::size_t>(size_bytes, 256) + 255) / 256 * 256;
        ctx.staging.push_back(std::make_unique<Staging>(make_staging(rounded)));
        best = ctx.staging.back().get();
    }
    // Taken until the submission that is about to be made has completed.
    best->busy_until = ctx.submitted + 1;
    return *best;
}

// Staging memory is only ever non-coherent on devices whose one host-visible
// type is; flushing the whole mapping keeps to nonCoherentAtomSize.
void VulkanDevice::flush(const Staging& staging) {
    context().device.flushMappedMemoryRanges(vk::MappedMemoryRange(*staging.memory, 0, VK_WHOLE_SIZE));
}

void VulkanDevice::invalidate(const Staging& staging) {
    context().device.invalidateMappedMemoryRanges(vk::MappedMemoryRange(*staging.memory, 0, VK_WHOLE_SIZE));
}

VulkanDevice::Staging* VulkanDevice::staging_of(const HostRegion& region) {
    if (!context_) return nullptr;
    for (auto& staging : context_->staging)
        if (staging->owner == &region) return staging.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Submissions

VulkanDevice::Slot& VulkanDevice::begin_submission() {
    auto& ctx = context();
    Slot& slot = ctx.slots[ctx.next_slot];
    ctx.next_slot = (ctx.next_slot + 1) % ctx.slots.size();
    wait(slot.serial);
    slot.launched = false;
    slot.output = nullptr;
    slot.commands.reset();
    record_begin(slot.commands);
    return slot;
}

std::uint64_t VulkanDevice::submit(Slot& slot) {
    auto& ctx = context();
    record_end(slot.commands);
    ctx.device.resetFences(*slot.fence);
    const vk::CommandBuffer commands = *slot.commands;
    ctx.queue.submit(vk::SubmitInfo({}, {}, commands), *slot.fence);
    slot.serial = ++ctx.submitted;
    slot.retired = false;
    return slot.serial;
}

void VulkanDevice::wait(std::uint64_t serial) {
    auto& ctx = context();
    if (serial <= ctx.completed) return;
    for (auto& slot : ctx.slots) {
        if (slot.serial != serial) continue;
        const vk::Result result = ctx.device.waitForFences(*slot.fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        if (result != vk::Result::eSuccess) throw_failed("vkWaitForFences", result);
        // One queue: a submission completes after all submitted before it.
        ctx.completed = serial;
        retire_completed();
        return;
    }
}

void VulkanDevice::poll_completed() {
    auto& ctx = context();
    for (auto& slot : ctx.slots)
        if (slot.serial > ctx.completed && slot.fence.getStatus() == vk::Result::eSuccess) ctx.completed = slot.serial;
    retire_completed();
}

void VulkanDevice::retire_completed() {
    auto& ctx = context();
    for (auto& slot : ctx.slots) {
        if (slot.retired || slot.serial > ctx.completed) continue;
        slot.retired = true;
        if (!slot.launched) continue;
        invalidate(slot.status);
        auto& unfinished = *reinterpret_cast<std::uint32_t*>(slot.status.mapped);
        if (unfinished == 0) continue;
        ctx.faults.push_back(Fault{
            slot.serial, slot.output,
            "Vulkan device \"" + info_.path + "\": kernel " + slot.kernel_name +
                " stopped before it had finished (the driver ended its loop early; llvmpipe ends a shader's loops "
                "after 65,535 iterations in all), so its results are void."});
    }
}

void VulkanDevice::report_faults_without_output() {
    if (!context_) return;
    auto& faults = context_->faults;
    const auto fault = std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return !f.output; });
    if (fault == faults.end()) return;
    const std::string message = std::move(fault->message);
    faults.erase(fault);
    throw runtime_exception(message, kUnspecifiedFailure);
}

void VulkanDevice::wait_quietly(std::uint64_t serial) noexcept {
    const std::lock_guard lock(mutex_);
    if (!context_ || serial <= context_->completed) return;
    try {
        wait(serial);
    } catch (...) {
        // Only destructors and forget() come here; a lost device has nothing
        // left to wait for.
    }
}

// ---------------------------------------------------------------------------
// Blocking copies

void VulkanDevice::write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    report_validation_messages();
    report_faults_without_output();
    if (size_bytes == 0) return;
    translated([&] {
        auto& target = static_cast<VulkanBuffer&>(dst);
        Staging& staging = acquire_staging(std::min(size_bytes, kTransferChunkBytes));
        for (std::size_t done = 0; done < size_bytes;) {
            const std::size_t count = std::min(size_bytes - done, staging.size_bytes);
            std::memcpy(staging.mapped, static_cast<const std::byte*>(src) + done, count);
            flush(staging);
            Slot& slot = begin_submission();
            slot.commands.copyBuffer(*staging.buffer, target.handle(), vk::BufferCopy(0, dst_offset + done, count));
            const auto serial = submit(slot);
            staging.busy_until = target.last_use = serial;
            wait(serial);
            done += count;
        }
    });
    report_validation_messages();
    // A launch that wrote into device memory and was cut short shows here.
    report_faults_without_output();
}

void VulkanDevice::read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    report_validation_messages();
    report_faults_without_output();
    if (size_bytes == 0) return;
    translated([&] {
        // Only this device's submissions touch the buffer; const is the
        // interface's promise that its contents stay.
        auto& source = const_cast<VulkanBuffer&>(static_cast<const VulkanBuffer&>(src));
        Staging& staging = acquire_staging(std::min(size_bytes, kTransferChunkBytes));
        for (std::size_t done = 0; done < size_bytes;) {
            const std::size_t count = std::min(size_bytes - done, staging.size_bytes);
            Slot& slot = begin_submission();
            slot.commands.copyBuffer(source.handle(), *staging.buffer, vk::BufferCopy(src_offset + done, 0, count));
            const auto serial = submit(slot);
            staging.busy_until = source.last_use = serial;
            wait(serial);
            invalidate(staging);
            std::memcpy(static_cast<std::byte*>(dst) + done, staging.mapped, count);
            done += count;
        }
    });
    report_validation_messages();
    report_faults_without_output();
}

void VulkanDevice::copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
                        std::size_t size_bytes) {
    const std::lock_guard lock(mutex_);
    if (size_bytes == 0) return;
    if (&src == &dst && src_offset < dst_offset + size_bytes && dst_offset < src_offset + size_bytes) {
        // vkCmdCopyBuffer forbids overlapping ranges within one buffer.
        std::vector<std::byte> bounce(size_bytes);
        read(src, src_offset, bounce.data(), size_bytes);
        write(dst, dst_offset, bounce.data(), size_bytes);
        return;
    }
    report_validation_messages();
    report_faults_without_output();
    translated([&] {
        auto& source = const_cast<VulkanBuffer&>(static_cast<const VulkanBuffer&>(src));
        auto& target = static_cast<VulkanBuffer&>(dst);
        Slot& slot = begin_submission();
        slot.commands.copyBuffer(source.handle(), target.handle(), vk::BufferCopy(src_offset, dst_offset, size_bytes));
        const auto serial = submit(slot);
        source.last_use = target.last_use = serial;
        wait(serial);
    });
    report_validation_messages();
    report_faults_without_output();
}

// ---------------------------------------------------------------------------
// Kernels

const vk::raii::Pipeline& VulkanDevice::pipeline(const Kernel& kernel) {
    auto& ctx = context();
    const KernelBuild* build = kernel.build_for(kVulkanBackEnd);
    const std::string name(kernel.name);
    if (!build || build->size_bytes < sizeof(std::uint32_t) || build->size_bytes % sizeof(std::uint32_t) != 0)
        throw runtime_exception("Kernel " + name + " has no SPIR-V image for the Vulkan back end.",
                                kInvalidArgument);
    const std::span<const std::uint32_t> spirv(static_cast<const std::uint32_t*>(build->code),
                                               build->size_bytes / sizeof(std::uint32_t));
    const auto key = std::make_pair(spirv.data(), spirv.size());
    if (auto found = ctx.pipelines.find(key); found != ctx.pipelines.end()) return found->second;

    if (const auto declared = declared_local_size_x(spirv); declared != 0 && declared != kernel.tile_size)
        throw runtime_exception("Kernel " + name + " declares a tile size of " + std::to_string(kernel.tile_size) +
                                    " but its SPIR-V image a local size of " + std::to_string(declared) + ".",
                                kInvalidArgument);
    const auto& limits = info_.limits;
    if (kernel.tile_size > limits.maxComputeWorkGroupSize[0] || kernel.tile_size > limits.maxComputeWorkGroupInvocations)
        throw runtime_exception("Kernel " + name + ": a tile of " + std::to_string(kernel.tile_size) +
                                    " threads exceeds the workgroup limits of Vulkan device \"" + info_.path + "\".",
                                kInvalidArgument);
    if (std::uint64_t{kernel.tile_shared_words} * 4 > limits.maxComputeSharedMemorySize)
        throw runtime_exception("Kernel " + name + ": " + std::to_string(kernel.tile_shared_words * 4) +
                                    " bytes of tile-shared memory exceed maxComputeSharedMemorySize of Vulkan device \"" +
                                    info_.path + "\".",
                                kInvalidArgument);

    const vk::raii::ShaderModule module(
        ctx.device, vk::ShaderModuleCreateInfo({}, spirv.size_bytes(), spirv.data()));
    const vk::ComputePipelineCreateInfo info(
        {}, vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eCompute, *module, "main"),
        *ctx.pipeline_layout);
    return ctx.pipelines.emplace(key, vk::raii::Pipeline(ctx.device, nullptr, info)).first->second;
}

void VulkanDevice::check_binding_size(std::size_t size_bytes, int binding) const {
    if (size_bytes > info_.limits.maxStorageBufferRange)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": binding " + std::to_string(binding) + " of " +
                                    size_text(size_bytes) + " exceeds its maxStorageBufferRange of " +
                                    size_text(info_.limits.maxStorageBufferRange) + ".",
                                kInvalidArgument);
}

void VulkanDevice::prepare(const Kernel& kernel) {
    const std::lock_guard lock(mutex_);
    report_validation_messages();
    translated([&] { pipeline(kernel); });
    report_validation_messages();
}

void VulkanDevice::launch(const LaunchRequest& request) {
    const std::lock_guard lock(mutex_);
    report_validation_messages();
    report_faults_without_output();
    const std::uint64_t serial = translated([&] {
        auto& ctx = context();
        const auto& kernel_pipeline = pipeline(request.kernel);
        const std::uint32_t param_limit = std::min(kMaxParamBytes, info_.limits.maxPushConstantsSize);
        if (request.params.size() > param_limit || request.params.size() % 4 != 0)
            throw runtime_exception("Vulkan device \"" + info_.path + "\": a parameter block of " +
                                        std::to_string(request.params.size()) +
                                        " bytes is not a whole number of 32-bit words up to " +
                                        std::to_string(param_limit) + " bytes.",
                                    kInvalidArgument);
        if (request.tile_count > info_.limits.maxComputeWorkGroupCount[0])
            throw runtime_exception("Vulkan device \"" + info_.path + "\": " + std::to_string(request.tile_count) +
                                        " tiles exceed its maxComputeWorkGroupCount of " +
                                        std::to_string(info_.limits.maxComputeWorkGroupCount[0]) + ".",
                                    kInvalidArgument);

        std::array<vk::DescriptorBufferInfo, kBindingCount> bound;
        std::array<VulkanBuffer*, 2> buffers{};
        std::array<Staging*, 2> staged{};
        for (int i = 0; i < 2; ++i) {
            const Binding& binding = request.bindings[i];
            if (binding.buffer) {
                buffers[i] = static_cast<VulkanBuffer*>(binding.buffer);
                check_binding_size(buffers[i]->size_bytes(), i);
                bound[i] = vk::DescriptorBufferInfo(buffers[i]->handle(), 0, std::max<std::size_t>(buffers[i]->size_bytes(), 4));
                continue;
            }
            HostRegion& region = *binding.host;
            check_binding_size(region.size_bytes, i);
            if (i == 1 && request.bindings[0].host == binding.host) {
                staged[1] = staged[0];  // uploaded already
            } else {
                staged[i] = staging_of(region);
                if (!staged[i]) staged[i] = &acquire_staging(region.size_bytes);
                if (!region.write_only) {
                    std::memcpy(staged[i]->mapped, region.base, region.size_bytes);
                    flush(*staged[i]);
                }
            }
            bound[i] = vk::DescriptorBufferInfo(*staged[i]->buffer, 0, region.size_bytes);
        }

        Slot& slot = begin_submission();
        *reinterpret_cast<std::uint32_t*>(slot.status.mapped) = 0;
        flush(slot.status);
        bound[2] = vk::DescriptorBufferInfo(*slot.status.buffer, 0, sizeof(std::uint32_t));
        std::array<vk::WriteDescriptorSet, kBindingCount> writes;
        for (std::uint32_t i = 0; i < kBindingCount; ++i)
            writes[i] = vk::WriteDescriptorSet(*slot.descriptors, i, 0, vk::DescriptorType::eStorageBuffer, {}, bound[i]);
        ctx.device.updateDescriptorSets(writes, {});
        slot.launched = true;
        slot.kernel_name = request.kernel.name;
        slot.output = request.bindings[1].host;
        const auto& commands = slot.commands;
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, *kernel_pipeline);
        commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *ctx.pipeline_layout, 0, *slot.descriptors, {});
        if (!request.params.empty())
            commands.pushConstants<std::byte>(
                *ctx.pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                vk::ArrayProxy<const std::byte>(static_cast<std::uint32_t>(request.params.size()),
                                                request.params.data()));
        commands.dispatch(request.tile_count, 1, 1);
        const auto submitted = submit(slot);

        for (auto* buffer : buffers)
            if (buffer) buffer->last_use = submitted;
        for (auto* staging : staged)
            if (staging) staging->busy_until = submitted;
        if (request.bindings[1].host) staged[1]->owner = request.bindings[1].host;
        return submitted;
    });

    try {
        report_validation_messages();
    } catch (...) {
        // The launch fails, so nobody will synchronise its output: drop it.
        wait_quietly(serial);
        if (request.bindings[1].host)
            if (auto* staging = staging_of(*request.bindings[1].host)) staging->owner = nullptr;
        std::erase_if(context_->faults, [&](const Fault& fault) { return fault.serial == serial; });
        throw;
    }
}

void VulkanDevice::synchronize(HostRegion& region) {
    const std::lock_guard lock(mutex_);
    report_validation_messages();
    translated([&] {
        Staging* staging = staging_of(region);
        if (!staging) return;
        // Released whatever happens: the region has its writes or never will.
        struct Release {
            Staging* staging;
            ~Release() { staging->owner = nullptr; }
        } release{staging};
        wait(staging->busy_until);
        auto& faults = context_->faults;
        if (const auto fault = std::find_if(faults.begin(), faults.end(),
                                            [&](const Fault& f) { return f.output == &region; });
            fault != faults.end()) {
            const std::string message = std::move(fault->message);
            faults.erase(fault);
            throw runtime_exception(message, kUnspecifiedFailure);
        }
        invalidate(*staging);
        std::memcpy(region.base, staging->mapped, region.size_bytes);
    });
    report_validation_messages();
}

void VulkanDevice::forget(HostRegion& region) noexcept {
    const std::lock_guard lock(mutex_);
    Staging* staging = staging_of(region);
    if (!staging) return;
    wait_quietly(staging->busy_until);
    staging->owner = nullptr;
    std::erase_if(context_->faults, [&](const Fault& fault) { return fault.output == &region; });
}

void VulkanDevice::provoke_validation_error() {
    const std::lock_guard lock(mutex_);
    report_validation_messages();
    translated([&] {
        const auto& device = context().device;
        // No usage flags: VUID-VkBufferCreateInfo-usage-requiredbitmask. The
        // driver itself accepts it; the buffer is destroyed at once.
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 256;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        const VkResult result = device.getDispatcher()->vkCreateBuffer(*device, &info, nullptr, &buffer);
        if (result == VK_SUCCESS) device.getDispatcher()->vkDestroyBuffer(*device, buffer, nullptr);
    });
    report_validation_messages();
}

// ---------------------------------------------------------------------------
// Discovery

std::vector<std::shared_ptr<Device>> devices_of(const std::shared_ptr<Instance>& instance) {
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
    } catch (const vk::InitializationFailedError&) {
        return {};  // a loader whose drivers all fail to start
    }
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
    for (auto& physical : physicals) {
        const vk::PhysicalDeviceProperties basic = physical.getProperties();
        const std::uint32_t api = std::min(basic.apiVersion, instance->api_version());
        if (api < VK_API_VERSION_1_1) continue;

        const auto families = physical.getQueueFamilyProperties();
        const auto compute = std::find_if(families.begin(), families.end(), [](const vk::QueueFamilyProperties& f) {
            return static_cast<bool>(f.queueFlags & vk::QueueFlagBits::eCompute);
        });
        if (compute == families.end()) continue;

        // Driver properties are core from 1.2 and an extension before.
        const bool has_driver_properties =
            api >= VK_API_VERSION_1_2 || has_extension(physical, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME);
        vk::PhysicalDeviceDriverProperties driver;
        vk::PhysicalDeviceMaintenance3Properties maintenance3;
        vk::PhysicalDeviceIDProperties ids;
        ids.pNext = &maintenance3;
        maintenance3.pNext = has_driver_properties ? &driver : nullptr;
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
        const vk::PhysicalDeviceMemoryProperties memory = physical.getMemoryProperties();
        found.push_back(Found{std::move(physical),
                              DeviceInfo{{}, std::move(description), kind_of(props.deviceType),
                                         static_cast<std::uint32_t>(compute - families.begin()), props.limits,
                                         maintenance3.maxMemoryAllocationSize, memory},
                              uuid, std::string("vulkan:") + ids_text + std::to_string(index)});
    }

    // A device is named by its UUID, which stays across runs and reboots;
    // a driver that leaves it zero or repeats it gets vendor:device:index.
    std::multiset<std::string> uuids;
    for (const auto& device : found) uuids.insert(device.uuid);
    std::vector<std::shared_ptr<Device>> devices;
    for (auto& device : found) {
        const bool usable = uuids.count(device.uuid) == 1 && device.uuid != std::string(32, '0');
        device.info.path = usable ? "vulkan:" + device.uuid : device.fallback_path;
        devices.push_back(std::make_shared<VulkanDevice>(instance, std::move(device.physical), std::move(device.info)));
    }
    return devices;
}

}  // namespace pelkar::detail::vulkan

namespace pelkar::detail::vulkan {

std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems) {
    auto instance = Instance::open(problems);
    if (!instance) return {};
    return translated([&] { return devices_of(instance); });
}

}  // namespace pelkar::detail::vulkan
