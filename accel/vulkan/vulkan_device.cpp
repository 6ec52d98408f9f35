// The device as a whole: its limits, the logical device and the objects every
// submission shares, made at first use.
#include "vulkan_device.hpp"

#include <algorithm>
#include <array>

#include <pelkar/back_end/internals.hpp>
#include "device_entry.hpp"
#include "discovery.hpp"

namespace pelkar::detail::vulkan {
namespace {

// The limits the engine plans with: a tile must fit the workgroup limits and,
// one word per thread, the shared memory.
accelerator_limits limits_of(const DeviceInfo& info) {
    const auto& l = info.limits;
    // The smallest of the three wins: with 256 invocations, a size of 1024 and 512 bytes of shared
    // memory, the last allows 512 / 4 = 128 threads, so a tile has at most 128.
    accelerator_limits limits{std::min({l.maxComputeWorkGroupInvocations, l.maxComputeWorkGroupSize[0],
                                        l.maxComputeSharedMemorySize / std::uint32_t{4}}),
                              l.maxStorageBufferRange,
                              static_cast<std::uint32_t>(l.minStorageBufferOffsetAlignment),
                              info.max_allocation_bytes,
                              {}};
    limits.max_tile_count = l.maxComputeWorkGroupCount[0];
    limits.subgroup_size = info.subgroup_size;
    limits.subgroup_arithmetic = info.subgroup_arithmetic;
    limits.compute_units = info.compute_units;
    for (std::uint32_t i = 0; i < info.memory.memoryHeapCount; ++i)
        limits.heaps.push_back(
            {info.memory.memoryHeaps[i].size,
             static_cast<bool>(info.memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal)});
    return limits;
}

}  // namespace

// The other handles start null, and context() fills them in. A null handle destroys nothing, so a
// context that was only partly filled can still be torn down.
VulkanDevice::Context::Context(vk::raii::Device logical, vk::raii::Queue compute_queue)
    : device(std::move(logical)), queue(std::move(compute_queue)), set_layout(nullptr), pipeline_layout(nullptr),
      descriptor_pool(nullptr), command_pool(nullptr), timestamps(nullptr) {}

// The body runs before the members are destroyed, which is what makes the wait come first. The
// call goes through the function table because that returns a VkResult, where the RAII wrapper
// would throw out of a destructor.
VulkanDevice::Context::~Context() {
    // Nothing may be destroyed while the queue still uses it; there is no one
    // left to tell of a failure here.
    if (*device) static_cast<void>(device.getDispatcher()->vkDeviceWaitIdle(*device));
}

// The limits are computed from info_, since info has been moved from by then; info_ must therefore
// stay declared before limits_ in the class.
VulkanDevice::VulkanDevice(DeviceInfo info)
    : physical_(nullptr), info_(std::move(info)), limits_(limits_of(info_)), timestamp_bits_(info_.timestamp_bits),
      timestamp_period_(info_.limits.timestampPeriod) {
    // A period of 0 would make every time 0; such a queue counts as untimed.
    if (!(timestamp_period_ > 0)) timestamp_bits_ = 0;
}

VulkanDevice::~VulkanDevice() = default;

// The order matters: Vulkan requires the logical device and its objects to be destroyed before the
// instance they came from. Buffers that outlive this find context_ empty in retire() and just let
// go of their handles.
void VulkanDevice::close() noexcept {
    context_.reset();
    physical_.clear();
    instance_.reset();
}

// Returns the context, building it on the first call. A failure leaves context_ empty, so a later
// call starts again, but instance_ and physical_ are kept and the search is not repeated.
VulkanDevice::Context& VulkanDevice::context() {
    if (context_) return *context_;
    if (!instance_) {
        auto found = find_again(*this, info_.path);
        physical_ = std::move(found.physical);
        instance_ = std::move(found.instance);
    }
    // queue_info keeps a pointer to this, so it must live until the device has been created.
    const float priority = 1.0f;
    const vk::DeviceQueueCreateInfo queue_info({}, info_.queue_family, 1, &priority);
    // A driver that lists a device it cannot open fails this device's calls
    // only; the message says which device, since the call alone does not.
    vk::raii::Device device = [&] {
        try {
            return vk::raii::Device(physical_, vk::DeviceCreateInfo({}, queue_info));
        } catch (const vk::SystemError& error) {
            throw runtime_exception("Vulkan device \"" + info_.path + "\" could not be opened: " + error.what() +
                                        " (VkResult " + std::to_string(error.code().value()) + ")",
                                    result_code(static_cast<vk::Result>(error.code().value())));
        }
    }();
    vk::raii::Queue queue(device, info_.queue_family, 0);
    // Stored before it is complete because the helpers below call context() themselves:
    // make_staging() reaches it through make_buffer() and must get this object at the top, not
    // start a second build.
    Context& made = context_.emplace(std::move(device), std::move(queue));
    try {
        // Has to precede the slots, whose make_staging() looks up its memory type in the table
        // filled here.
        choose_memory_types(made);
        std::array<vk::DescriptorSetLayoutBinding, kBindingCount> bindings;
        // One layout serves all pipelines made by pipeline(), so a kernel's buffers must fit these
        // binding numbers.
        for (std::uint32_t i = 0; i < kBindingCount; ++i)
            bindings[i] = vk::DescriptorSetLayoutBinding(i, vk::DescriptorType::eStorageBuffer, 1,
                                                         vk::ShaderStageFlagBits::eCompute);
        made.set_layout = vk::raii::DescriptorSetLayout(made.device, vk::DescriptorSetLayoutCreateInfo({}, bindings));
        // Cut to the device's own limit, since Vulkan rejects a larger push constant range.
        const vk::PushConstantRange params(vk::ShaderStageFlagBits::eCompute, 0,
                                           std::min(kMaxParamBytes, info_.limits.maxPushConstantsSize));
        // A named copy, because the create info stores a pointer to the handle.
        const vk::DescriptorSetLayout set_layout = *made.set_layout;
        made.pipeline_layout =
            vk::raii::PipelineLayout(made.device, vk::PipelineLayoutCreateInfo({}, set_layout, params));

        // Sized exactly for one set per slot: 3 slots of 8 bindings would take 24 descriptors in 3
        // sets. Anything else that allocates sets needs a larger pool.
        const vk::DescriptorPoolSize pool_size(vk::DescriptorType::eStorageBuffer, kBindingCount * kSlotCount);
        // The RAII descriptor sets free themselves one by one, which Vulkan permits only for a
        // pool with this flag.
        made.descriptor_pool = vk::raii::DescriptorPool(
            made.device,
            vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, kSlotCount, pool_size));
        // Lets one slot's command buffer be recorded again without resetting the whole pool, and
        // so those of the other slots.
        made.command_pool = vk::raii::CommandPool(
            made.device,
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, info_.queue_family));

        // Vulkan wants one layout per set to allocate, even when all are the same.
        const std::vector<vk::DescriptorSetLayout> set_layouts(kSlotCount, set_layout);
        vk::raii::DescriptorSets sets(made.device, vk::DescriptorSetAllocateInfo(*made.descriptor_pool, set_layouts));
        vk::raii::CommandBuffers commands(made.device,
                                          vk::CommandBufferAllocateInfo(*made.command_pool,
                                                                        vk::CommandBufferLevel::ePrimary, kSlotCount));
        // Without valid timestamp bits the queue cannot write timestamps, so the pool stays null
        // and must not be used.
        if (timestamp_bits_ > 0)
            made.timestamps = vk::raii::QueryPool(made.device, vk::QueryPoolCreateInfo({}, vk::QueryType::eTimestamp,
                                                                                       first_timestamp(kSlotCount)));
        // Each slot owns what one submission needs, so slots do not share a command buffer, fence
        // or descriptor set. Its one-word read-back buffer is made outside ctx.staging:
        // acquire_staging() cannot hand it out and staging_bytes() does not count it.
        for (std::size_t i = 0; i < kSlotCount; ++i)
            made.slots.push_back(Slot{std::move(commands[i]),
                                      vk::raii::Fence(made.device, vk::FenceCreateInfo()),
                                      std::move(sets[i]),
                                      make_staging(sizeof(std::uint32_t), MemoryUse::download),
                                      0,
                                      true,
                                      false,
                                      false,
                                      {},
                                      nullptr});
    } catch (...) {
        // A half-built context left in place would be returned by the next call as if it were
        // ready.
        context_.reset();
        throw;
    }
    return made;
}

void VulkanDevice::note_lost(const std::string& failure) {
    // Quoted after this device's own name: not twice.
    const std::string own = device_prefix(info_.path);
    // The first failure is the one kept; later ones are mostly its consequences. Once this is set,
    // free_retired() leaves retired memory to the logical device.
    if (!lost_) lost_ = failure.starts_with(own) ? failure.substr(own.size()) : failure;
}

void VulkanDevice::throw_if_lost() const {
    if (lost_)
        throw runtime_exception("Vulkan device \"" + info_.path +
                                    "\" is lost and takes no more work; it was lost at: " + *lost_,
                                kDeviceLost);
}

void VulkanDevice::provoke_validation_error() {
    entry(FaultReport::none, [&] {
        const auto& device = context().device;
        // No usage flags: VUID-VkBufferCreateInfo-usage-requiredbitmask. The
        // driver itself accepts it; the buffer is destroyed at once.
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 256;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        // Called through the function table so that a bad VkResult does not throw here; whatever
        // the layer has to say is left to entry() to report.
        const VkResult result = device.getDispatcher()->vkCreateBuffer(*device, &info, nullptr, &buffer);
        // The handle is valid only after success. No RAII object owns it, so it is destroyed by
        // hand.
        if (result == VK_SUCCESS) device.getDispatcher()->vkDestroyBuffer(*device, buffer, nullptr);
    });
}

VulkanDevice& vulkan_device_of(const accelerator& accelerator) {
    // The cast yields null for a device of another back end. The reference returned does not keep
    // the device alive, so it must not outlast it.
    auto* device = dynamic_cast<VulkanDevice*>(Internals::device(accelerator.get_default_view()).get());
    if (!device)
        throw runtime_exception("Invalid - \"" + std::string(accelerator.get_device_path()) +
                                    "\" is not a Vulkan accelerator.",
                                kInvalidArgument);
    return *device;
}

}  // namespace pelkar::detail::vulkan
