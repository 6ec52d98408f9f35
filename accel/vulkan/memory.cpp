// Device memory: the buffers of arrays, their release, and the pool of
// host-visible staging buffers.
#include <algorithm>

#include "device_entry.hpp"

namespace pelkar::detail::vulkan {
namespace {

constexpr vk::BufferUsageFlags kBufferUsage = vk::BufferUsageFlagBits::eStorageBuffer |
                                              vk::BufferUsageFlagBits::eTransferSrc |
                                              vk::BufferUsageFlagBits::eTransferDst;

// Higher is better; below 0 when a type cannot serve `use` at all. Arrays
// want the device's own memory, best a type the host cannot map (on a discrete
// GPU the mappable device-local window is small); uploads want coherent
// memory that the host writes through, not its cache; read-back wants cached
// memory, which may not be coherent (Mali), and then needs invalidating.
// Staging prefers host memory where the device has both kinds.
int memory_type_rank(vk::MemoryPropertyFlags flags, MemoryUse use) {
    using Flag = vk::MemoryPropertyFlagBits;
    const bool local = static_cast<bool>(flags & Flag::eDeviceLocal);
    const bool visible = static_cast<bool>(flags & Flag::eHostVisible);
    const bool coherent = static_cast<bool>(flags & Flag::eHostCoherent);
    const bool cached = static_cast<bool>(flags & Flag::eHostCached);
    switch (use) {
    case MemoryUse::array: return 2 * local + !visible;
    case MemoryUse::upload: return visible ? 4 * coherent + 2 * !cached + !local : -1;
    case MemoryUse::download: return visible ? 4 * cached + 2 * coherent + !local : -1;
    }
    return -1;
}

}  // namespace

VulkanBuffer::VulkanBuffer(VulkanDevice& owner, std::size_t size_bytes, vk::raii::Buffer buffer,
                           vk::raii::DeviceMemory memory, vk::MemoryPropertyFlags memory_flags)
    : DeviceBuffer(size_bytes), owner_(owner), buffer_(std::move(buffer)), memory_(std::move(memory)),
      memory_flags_(memory_flags) {}

namespace {

pelkar::vulkan::testing::MemoryTraits traits_of(vk::MemoryPropertyFlags flags) {
    using Flag = vk::MemoryPropertyFlagBits;
    return {static_cast<bool>(flags & Flag::eDeviceLocal), static_cast<bool>(flags & Flag::eHostVisible),
            static_cast<bool>(flags & Flag::eHostCoherent), static_cast<bool>(flags & Flag::eHostCached)};
}

}  // namespace

pelkar::vulkan::testing::MemoryTraits VulkanBuffer::memory_traits() const { return traits_of(memory_flags_); }

VulkanBuffer::~VulkanBuffer() { owner_.retire(std::move(buffer_), std::move(memory_), last_use); }

void VulkanDevice::retire(vk::raii::Buffer buffer, vk::raii::DeviceMemory memory, std::uint64_t last_use) noexcept {
    // A buffer exists only once the context does, and the context stays as
    // long as the device, but for one closed at exit (close()), whose logical
    // device is gone with everything made on it.
    const std::lock_guard lock(retired_mutex_);
    if (!context_) {
        static_cast<void>(buffer.release());
        static_cast<void>(memory.release());
        return;
    }
    context_->retired.push_back(Retired{std::move(memory), std::move(buffer), last_use});
}

void VulkanDevice::free_retired(bool wait_for_all) {
    // After a loss nothing says the device has let go of the memory: it goes
    // with the logical device, which waits for the queue first.
    if (!context_ || lost_) return;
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

void VulkanDevice::choose_memory_types(Context& ctx) {
    // Every buffer here has the same usage and no flags, and Vulkan promises
    // the same memoryTypeBits for all such buffers: one probe tells them all.
    const vk::raii::Buffer probe(ctx.device, vk::BufferCreateInfo({}, 4, kBufferUsage));
    const std::uint32_t allowed = probe.getMemoryRequirements().memoryTypeBits;
    for (std::size_t use = 0; use < kMemoryUseCount; ++use) {
        int best_rank = -1;
        for (std::uint32_t i = 0; i < info_.memory.memoryTypeCount; ++i) {
            const int rank = memory_type_rank(info_.memory.memoryTypes[i].propertyFlags, static_cast<MemoryUse>(use));
            if ((allowed & (1u << i)) && rank > best_rank) {
                best_rank = rank;
                ctx.memory_types[use] = i;
            }
        }
        // Vulkan promises a host-visible coherent type for every buffer.
        if (best_rank < 0)
            throw runtime_exception("Vulkan device \"" + info_.path + "\" has no host-visible memory type for buffers.",
                                    kUnspecifiedFailure);
    }
}

vk::raii::DeviceMemory VulkanDevice::allocate_memory(const vk::raii::Buffer& buffer, MemoryUse use,
                                                     vk::MemoryPropertyFlags& flags) {
    const vk::MemoryRequirements needs = buffer.getMemoryRequirements();
    if (needs.size > info_.max_allocation_bytes)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": an allocation of " + size_text(needs.size) +
                                    " exceeds its maxMemoryAllocationSize of " + size_text(info_.max_allocation_bytes) +
                                    ".",
                                kOutOfDeviceMemory);
    const std::uint32_t type = context().memory_types[static_cast<std::size_t>(use)];
    const vk::DeviceSize heap = info_.memory.memoryHeaps[info_.memory.memoryTypes[type].heapIndex].size;
    if (needs.size > heap)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": an allocation of " + size_text(needs.size) +
                                    " exceeds its memory heap of " + size_text(heap) + ".",
                                kOutOfDeviceMemory);
    vk::raii::DeviceMemory memory(context().device, vk::MemoryAllocateInfo(needs.size, type));
    buffer.bindMemory(*memory, 0);
    flags = info_.memory.memoryTypes[type].propertyFlags;
    return memory;
}

std::shared_ptr<DeviceBuffer> VulkanDevice::allocate(std::size_t size_bytes) {
    return entry(FaultReport::before, [&] {
        // Memory of arrays that have gone comes back first.
        free_retired(true);
        auto buffer = make_buffer(size_bytes);
        vk::MemoryPropertyFlags flags;
        auto memory = allocate_memory(buffer, MemoryUse::array, flags);
        return std::shared_ptr<DeviceBuffer>(
            std::make_shared<VulkanBuffer>(*this, size_bytes, std::move(buffer), std::move(memory), flags));
    });
}

VulkanDevice::Staging VulkanDevice::make_staging(std::size_t size_bytes, MemoryUse use) {
    auto buffer = make_buffer(size_bytes);
    const vk::DeviceSize memory_bytes = buffer.getMemoryRequirements().size;
    vk::MemoryPropertyFlags flags;
    auto memory = allocate_memory(buffer, use, flags);
    const std::uint32_t type = context().memory_types[static_cast<std::size_t>(use)];
    const bool coherent = static_cast<bool>(flags & vk::MemoryPropertyFlagBits::eHostCoherent);
    auto* mapped = static_cast<std::byte*>(memory.mapMemory(0, VK_WHOLE_SIZE));
    return Staging{std::move(buffer), std::move(memory), mapped, size_bytes, type, coherent, memory_bytes};
}

VulkanDevice::Staging& VulkanDevice::acquire_staging(std::size_t size_bytes, MemoryUse use) {
    auto& ctx = context();
    poll_completed();
    const std::uint32_t type = ctx.memory_types[static_cast<std::size_t>(use)];
    Staging* best = nullptr;
    for (auto& staging : ctx.staging)
        if (!staging->owner && staging->memory_type == type && staging->busy_until <= ctx.completed &&
            staging->size_bytes >= size_bytes && (!best || staging->size_bytes < best->size_bytes))
            best = staging.get();
    if (!best) {
        // A free buffer of the type that is too small makes way for the new
        // one (the largest such, first), so that requests of growing sizes
        // do not pile up buffers: the pool holds at most as many of a type as
        // were in use at once, none larger than the largest request.
        auto smaller = ctx.staging.end();
        for (auto at = ctx.staging.begin(); at != ctx.staging.end(); ++at)
            if (!(*at)->owner && (*at)->memory_type == type && (*at)->busy_until <= ctx.completed &&
                (smaller == ctx.staging.end() || (*at)->size_bytes > (*smaller)->size_bytes))
                smaller = at;
        if (smaller != ctx.staging.end()) ctx.staging.erase(smaller);
        // Small requests (a pass's partial sums) share one rounded size, so
        // that the pool settles after the first pass.
        const std::size_t rounded = (std::max<std::size_t>(size_bytes, 256) + 255) / 256 * 256;
        ctx.staging.push_back(std::make_unique<Staging>(make_staging(rounded, use)));
        best = ctx.staging.back().get();
    }
    // Taken until the submission that is about to be made has completed.
    best->busy_until = ctx.submitted + 1;
    return *best;
}

vk::MappedMemoryRange VulkanDevice::mapped_range(const Staging& staging, std::size_t size_bytes) const {
    // Rounded out to whole atoms, but never past the allocation, whose end
    // Vulkan accepts as a range's end whatever the atom.
    const vk::DeviceSize atom = info_.limits.nonCoherentAtomSize;
    const vk::DeviceSize end = std::min<vk::DeviceSize>((size_bytes + atom - 1) / atom * atom, staging.memory_bytes);
    return vk::MappedMemoryRange(*staging.memory, 0, end);
}

void VulkanDevice::flush(const Staging& staging, std::size_t size_bytes) {
    if (staging.coherent || size_bytes == 0) return;
    context().device.flushMappedMemoryRanges(mapped_range(staging, size_bytes));
}

void VulkanDevice::invalidate(const Staging& staging, std::size_t size_bytes) {
    if (staging.coherent || size_bytes == 0) return;
    context().device.invalidateMappedMemoryRanges(mapped_range(staging, size_bytes));
}

pelkar::vulkan::testing::MemoryTraits VulkanDevice::memory_traits(MemoryUse use) {
    return entry(FaultReport::none, [&] {
        return traits_of(info_.memory.memoryTypes[context().memory_types[static_cast<std::size_t>(use)]].propertyFlags);
    });
}

std::uint64_t VulkanDevice::staging_bytes() {
    return entry(FaultReport::none, [&] {
        std::uint64_t bytes = 0;
        if (context_)
            for (const auto& staging : context_->staging) bytes += staging->memory_bytes;
        return bytes;
    });
}

VulkanDevice::Staging* VulkanDevice::staging_of(const HostRegion& region) {
    if (!context_) return nullptr;
    for (auto& staging : context_->staging)
        if (staging->owner == &region) return staging.get();
    return nullptr;
}

}  // namespace pelkar::detail::vulkan
