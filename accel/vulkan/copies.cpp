// Blocking copies between host memory and device arrays, and between arrays.
#include <algorithm>
#include <cstring>

#include "device_entry.hpp"

namespace pelkar::detail::vulkan {
namespace {

// Blocking copies go through staging memory of at most this size, so that
// filling a large array does not double its footprint in host memory.
constexpr std::size_t kTransferChunkBytes = std::size_t{16} << 20;

// Only this device's submissions touch a buffer; const is the interface's
// promise that its contents stay.
VulkanBuffer& as_vulkan(const DeviceBuffer& buffer) {
    return const_cast<VulkanBuffer&>(static_cast<const VulkanBuffer&>(buffer));
}

}  // namespace

void VulkanDevice::upload(VulkanBuffer& target, std::size_t offset, const void* src, std::size_t size_bytes) {
    Staging& staging = acquire_staging(std::min(size_bytes, kTransferChunkBytes), MemoryUse::upload);
    for (std::size_t done = 0; done < size_bytes;) {
        const std::size_t count = std::min(size_bytes - done, staging.size_bytes);
        std::memcpy(staging.mapped, static_cast<const std::byte*>(src) + done, count);
        flush(staging, count);
        Slot& slot = begin_submission();
        slot.commands.copyBuffer(*staging.buffer, target.handle(), vk::BufferCopy(0, offset + done, count));
        const auto serial = submit(slot);
        staging.busy_until = target.last_use = serial;
        wait(serial);
        done += count;
    }
}

void VulkanDevice::download(VulkanBuffer& source, std::size_t offset, void* dst, std::size_t size_bytes) {
    Staging& staging = acquire_staging(std::min(size_bytes, kTransferChunkBytes), MemoryUse::download);
    for (std::size_t done = 0; done < size_bytes;) {
        const std::size_t count = std::min(size_bytes - done, staging.size_bytes);
        Slot& slot = begin_submission();
        slot.commands.copyBuffer(source.handle(), *staging.buffer, vk::BufferCopy(offset + done, 0, count));
        const auto serial = submit(slot);
        staging.busy_until = source.last_use = serial;
        wait(serial);
        invalidate(staging, count);
        std::memcpy(static_cast<std::byte*>(dst) + done, staging.mapped, count);
        done += count;
    }
}

// A launch that wrote into device memory and was cut short shows after a copy,
// which waits for it.
void VulkanDevice::write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) {
    entry(FaultReport::before_and_after, [&] {
        if (size_bytes > 0) upload(as_vulkan(dst), dst_offset, src, size_bytes);
    });
}

void VulkanDevice::read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) {
    entry(FaultReport::before_and_after, [&] {
        if (size_bytes > 0) download(as_vulkan(src), src_offset, dst, size_bytes);
    });
}

void VulkanDevice::copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
                        std::size_t size_bytes) {
    entry(FaultReport::before_and_after, [&] {
        if (size_bytes == 0) return;
        auto& source = as_vulkan(src);
        auto& target = as_vulkan(dst);
        if (&source == &target && src_offset < dst_offset + size_bytes && dst_offset < src_offset + size_bytes) {
            // vkCmdCopyBuffer forbids overlapping ranges within one buffer.
            std::vector<std::byte> bounce(size_bytes);
            download(source, src_offset, bounce.data(), size_bytes);
            upload(target, dst_offset, bounce.data(), size_bytes);
            return;
        }
        Slot& slot = begin_submission();
        slot.commands.copyBuffer(source.handle(), target.handle(), vk::BufferCopy(src_offset, dst_offset, size_bytes));
        const auto serial = submit(slot);
        source.last_use = target.last_use = serial;
        wait(serial);
    });
}

}  // namespace pelkar::detail::vulkan
