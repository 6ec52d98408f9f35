// Device memory: the buffers of arrays, their release, and the pool of
// host-visible staging buffers.
#include <algorithm>

#include "accel/vulkan/device_entry.hpp"

namespace pelkar::detail::vulkan {
namespace {

constexpr vk::BufferUsageFlags kBufferUsage = vk::BufferUsageFlagBits::eStorageBuffer |
                                              vk::BufferUsageFlagBits::eTransferSrc |
                                              vk::BufferUsageFlagBits::eTransferDst;

}  // namespace

VulkanBuffer::VulkanBuffer(VulkanDevice& owner, std::size_t size_bytes, vk::raii::Buffer buffer,
                           vk::raii::DeviceMemory memory)
    : DeviceBuffer(size_bytes), owner_(owner), buffer_(std::move(buffer)), memory_(std::move(memory)) {}

VulkanBuffer::~VulkanBuffer() { owner_.retire(std::move(buffer_), std::move(memory_), last_use); }

void VulkanDevice::retire(vk::raii::Buffer buffer, vk::raii::DeviceMemory memory, std::uint64_t last_use) noexcept {
    // A buffer exists only once the context does, and the context stays as
    // long as the device.
    const std::lock_guard lock(retired_mutex_);
    context_->retired.push_back(Retired{std::move(memory), std::move(buffer), last_use});
}

void VulkanDevice::free_retired(bool wait_for_all) {
    if (!context_) return;
    std::uint64_t last_use = 0;
    {
        const std::lock_guard lock(retired_mutex_);
        if (context_->retired.empty()) return;
        for (const auto& retired : context_->retired) last_use = std::max(last_use, retired.last_use);
    }
    if (wait_for_all) wait_quietly(last_use);
    std::vector<Retired> done;
    {
        const std::lock_guard lock(retired_mutex_);
        auto& retired = context_->retired;
        const auto completed = context_->completed;
        for (auto at = retired.begin(); at != retired.end();) {
            if (at->last_use > completed) {
                ++at;
                continue;
            }
            done.push_back(std::move(*at));
            at = retired.erase(at);
        }
    }
    // Destroyed here, outside retired_mutex_, buffer before memory.
}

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
    return entry(FaultReport::before, [&] {
        // Memory of arrays that have gone comes back first.
        free_retired(true);
        auto buffer = make_buffer(size_bytes);
        auto memory = allocate_memory(buffer, {}, vk::MemoryPropertyFlagBits::eDeviceLocal);
        return std::shared_ptr<DeviceBuffer>(
            std::make_shared<VulkanBuffer>(*this, size_bytes, std::move(buffer), std::move(memory)));
    });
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

}  // namespace pelkar::detail::vulkan
