// Device arrays, the checks behind views, and copies between memories.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "accel/device.hpp"
#include "accel/internals.hpp"

namespace pelkar {
namespace detail {

void throw_bad_extent() {
    throw runtime_exception("Invalid - values for each dimension must be > 0", kInvalidArgument);
}

void throw_null_host_memory() {
    throw runtime_exception("Invalid - the host memory of an array_view must not be null.", kInvalidArgument);
}

int element_count(std::size_t size_bytes, std::size_t element_size) {
    // Device memory is counted in 4-byte words.
    if (element_size % 4 != 0 && 4 % element_size != 0)
        throw runtime_exception("Element size of the array_view is incompatible with the underlying buffer",
                                kUnspecifiedFailure);
    const std::size_t count = size_bytes / element_size;
    if (count < 1) throw_bad_extent();
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw runtime_exception("Invalid - an array_view holds at most 2147483647 elements.", kInvalidArgument);
    return static_cast<int>(count);
}

void check_container_size(std::size_t container_size, int extent) {
    if (container_size < static_cast<std::size_t>(extent))
        throw runtime_exception(
            "Invalid src container argument - src size is less than the size of the array_view.",
            kInvalidArgument);
}

void check_section(int position, int extent, int view_extent) {
    if (extent < 1) throw_bad_extent();
    if (position < 0 || position > view_extent - extent)
        throw runtime_exception("Invalid - the section must lie inside the array_view.", kInvalidArgument);
}

std::size_t byte_size(int extent, std::size_t element_size) {
    // A 32-bit build cannot address 2^30 or more words.
    if (static_cast<std::uint64_t>(extent) * element_size > std::numeric_limits<std::size_t>::max())
        throw runtime_exception("Invalid - " + std::to_string(extent) + " elements of " +
                                    std::to_string(element_size) + " bytes exceed the address space.",
                                kOutOfDeviceMemory);
    return static_cast<std::size_t>(extent) * element_size;
}

namespace {

// Registering a host view is part of every reduce() (its output), so the
// memory of a registration (the region and the count its copies share) is
// kept when the last copy goes and taken by the next one: registrations that
// come and go make no heap allocation. A few blocks are kept, in slots that
// any thread may fill or empty.
template <typename T>
struct RecyclingAllocator {
    using value_type = T;
    RecyclingAllocator() = default;
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U>&) {}

    T* allocate(std::size_t count) {
        if (count == 1)
            for (auto& slot : slots)
                if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) return static_cast<T*>(block);
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) {
        if (count == 1)
            for (auto& slot : slots) {
                void* empty = nullptr;
                if (slot.compare_exchange_strong(empty, block, std::memory_order_release)) return;
            }
        ::operator delete(block);
    }
    friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator&) { return true; }

    static inline std::atomic<void*> slots[4] = {};
};

}  // namespace

std::shared_ptr<HostRegion> register_host_memory(void* base, int extent, std::size_t element_size) {
    return std::allocate_shared<HostRegion>(RecyclingAllocator<HostRegion>{}, static_cast<std::byte*>(base),
                                            byte_size(extent, element_size));
}

HostRegion::~HostRegion() {
    if (pending_writer) pending_writer->forget(*this);
}

void synchronize(HostRegion& region) {
    if (!region.pending_writer) return;
    region.pending_writer->synchronize(region);
    region.pending_writer.reset();
}

void mark_write_only(HostRegion& region) { region.write_only = true; }

void copy_between(const ViewParts& src, const ViewParts& dst) {
    const bool src_missing = src.buffer == nullptr && src.host == nullptr;
    const bool dst_missing = dst.buffer == nullptr && dst.host == nullptr;
    if (src_missing || dst_missing || src.element_size != dst.element_size)
        throw runtime_exception("Failed to copy between buffers.", kInvalidArgument);
    if (src.size_bytes > dst.size_bytes)
        throw runtime_exception("Invalid src argument(s). src size exceeds total size of the dest.",
                                kInvalidArgument);

    // Host memory first takes in what pending launches write into it, so that
    // the copy neither misses those writes nor is overwritten by them later.
    if (src.host) synchronize(*src.host);
    if (dst.host) synchronize(*dst.host);

    const std::size_t bytes = src.size_bytes;
    if (src.host && dst.host) {
        std::memmove(dst.host->base + dst.offset_bytes, src.host->base + src.offset_bytes, bytes);
    } else if (src.host) {
        dst.device->write(*dst.buffer, dst.offset_bytes, src.host->base + src.offset_bytes, bytes);
    } else if (dst.host) {
        src.device->read(*src.buffer, src.offset_bytes, dst.host->base + dst.offset_bytes, bytes);
    } else if (src.device == dst.device) {
        src.device->copy(*src.buffer, src.offset_bytes, *dst.buffer, dst.offset_bytes, bytes);
    } else {
        std::vector<std::byte> bounce(bytes);
        src.device->read(*src.buffer, src.offset_bytes, bounce.data(), bytes);
        dst.device->write(*dst.buffer, dst.offset_bytes, bounce.data(), bytes);
    }
}

}  // namespace detail

array::array(int extent, std::span<const std::uint32_t> source)
    : array(extent, source, accelerator().get_default_view()) {}

array::array(int extent, std::span<const std::uint32_t> source, const accelerator_view& on)
    : device_(detail::Internals::device(on)), extent_(extent) {
    if (extent < 1) detail::throw_bad_extent();
    if (source.size() > static_cast<std::size_t>(extent))
        throw runtime_exception("Invalid src argument(s). src size exceeds total size of the dest.",
                                kInvalidArgument);
    const std::size_t bytes = detail::byte_size(extent, sizeof(std::uint32_t));
    buffer_ = device_->allocate(bytes);
    const std::size_t source_bytes = source.size_bytes();
    if (source_bytes > 0) device_->write(*buffer_, 0, source.data(), source_bytes);
    // The rest is zeros, written a bounded piece at a time.
    const std::vector<std::byte> zeros(std::min<std::size_t>(bytes - source_bytes, std::size_t{1} << 20));
    for (std::size_t at = source_bytes; at < bytes; at += zeros.size())
        device_->write(*buffer_, at, zeros.data(), std::min(zeros.size(), bytes - at));
}

}  // namespace pelkar
