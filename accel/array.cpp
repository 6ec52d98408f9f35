// Device arrays, the checks behind views, and copies between memories.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include <pelkar/back_end/internals.hpp>

namespace pelkar {
namespace detail {

void throw_bad_extent() {
    throw runtime_exception("Invalid - values for each dimension must be > 0", kInvalidArgument);
}

void throw_null_host_memory() {
    throw runtime_exception("Invalid - the host memory of an array_view must not be null.", kInvalidArgument);
}

void throw_moved_from_array() {
    throw runtime_exception("Invalid - the array was moved from: it holds no memory and no accelerator.",
                            kInvalidArgument);
}

void throw_moved_from_view() {
    throw runtime_exception("Invalid - the array_view was moved from: it holds no memory.", kInvalidArgument);
}

std::int64_t element_count(std::uint64_t size_bytes, std::size_t element_size) {
    // Device memory is counted in 4-byte words.
    if (element_size % 4 != 0 && 4 % element_size != 0)
        throw runtime_exception("Element size of the array_view is incompatible with the underlying buffer",
                                kUnspecifiedFailure);
    // A partial last element would be left out of the view unseen.
    if (size_bytes % element_size != 0)
        throw runtime_exception("Invalid - an array_view of " + std::to_string(element_size) +
                                    "-byte elements cannot cover " + std::to_string(size_bytes) +
                                    " bytes: that is no whole number of elements.",
                                kInvalidArgument);
    const std::uint64_t count = size_bytes / element_size;
    if (count < 1) throw_bad_extent();
    // Only 1-byte elements over more than 2^63 bytes could count past this.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw runtime_exception("Invalid - an array_view holds at most 2^63 - 1 elements.", kInvalidArgument);
    return static_cast<std::int64_t>(count);
}

void check_container_size(std::size_t container_size, std::int64_t extent) {
    if (std::uint64_t{container_size} < static_cast<std::uint64_t>(extent))
        throw runtime_exception("Invalid src container argument - src size is less than the size of the array_view.",
                                kInvalidArgument);
}

void check_section(std::int64_t position, std::int64_t extent, std::int64_t view_extent) {
    if (extent < 1) throw_bad_extent();
    if (position < 0 || position > view_extent - extent)
        throw runtime_exception("Invalid - the section must lie inside the array_view.", kInvalidArgument);
}

std::size_t byte_size(std::int64_t extent, std::size_t element_size) {
    // A 32-bit build cannot address 2^30 or more words; the quotient, not the
    // product, so that no extent wraps around to a small size.
    if (static_cast<std::uint64_t>(extent) > std::numeric_limits<std::size_t>::max() / element_size)
        throw runtime_exception("Invalid - " + std::to_string(extent) + " elements of " + std::to_string(element_size) +
                                    " bytes exceed the address space.",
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

std::shared_ptr<HostRegion> register_host_memory(void* base, std::int64_t extent, std::size_t element_size) {
    return std::allocate_shared<HostRegion>(RecyclingAllocator<HostRegion>{}, static_cast<std::byte*>(base),
                                            byte_size(extent, element_size));
}

HostRegion::~HostRegion() {
    if (pending_writer) pending_writer->forget(*this);
}

void synchronize(HostRegion& region) {
    if (!region.pending_writer) return;
    refuse_forked_use();
    region.pending_writer->synchronize(region);
    region.pending_writer.reset();
}

void mark_write_only(HostRegion& region) { region.write_only = true; }

namespace {

// Host memory that a copy passes through between two devices, or within one
// array's overlapping pieces, at most this much at a time.
constexpr std::uint64_t kBounceBytes = std::uint64_t{16} << 20;

// Calls visit(piece, offset in it, bytes, bytes before this stretch) for each
// stretch of [offset, offset + size) of `storage` that lies in one piece.
template <typename Visit>
void for_each_stretch(const DeviceStorage& storage, std::uint64_t offset, std::uint64_t size, Visit&& visit) {
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t at = offset + done;
        const std::uint64_t piece = at / storage.piece_bytes;
        const std::uint64_t in_piece = at - piece * storage.piece_bytes;
        const std::uint64_t count = std::min(size - done, storage.piece_bytes - in_piece);
        visit(*storage.pieces[static_cast<std::size_t>(piece)], static_cast<std::size_t>(in_piece),
              static_cast<std::size_t>(count), done);
        done += count;
    }
}

void write_device(const ViewParts& dst, std::uint64_t at, const std::byte* from, std::uint64_t size) {
    for_each_stretch(*dst.storage, dst.offset_bytes + at, size,
                     [&](DeviceBuffer& piece, std::size_t offset, std::size_t count, std::uint64_t done) {
                         dst.device->write(piece, offset, from + done, count);
                     });
}

void read_device(const ViewParts& src, std::uint64_t at, std::byte* to, std::uint64_t size) {
    for_each_stretch(*src.storage, src.offset_bytes + at, size,
                     [&](const DeviceBuffer& piece, std::size_t offset, std::size_t count, std::uint64_t done) {
                         src.device->read(piece, offset, to + done, count);
                     });
}

// Through host memory, a bounded part at a time; from the end backwards when
// the destination lies after an overlapping source, so no part is overwritten
// before it has been read.
void copy_through_host(const ViewParts& src, const ViewParts& dst, std::uint64_t bytes) {
    std::vector<std::byte> bounce(static_cast<std::size_t>(std::min(bytes, kBounceBytes)));
    const bool backwards = src.storage == dst.storage && dst.offset_bytes > src.offset_bytes;
    for (std::uint64_t k = 0; k < bytes; k += bounce.size()) {
        const std::uint64_t count = std::min<std::uint64_t>(bounce.size(), bytes - k);
        const std::uint64_t at = backwards ? bytes - k - count : k;
        read_device(src, at, bounce.data(), count);
        write_device(dst, at, bounce.data(), count);
    }
}

// The largest piece that both one allocation and one binding can hold, in
// whole units of the binding alignment and of 64 bytes (so that an element of
// any power-of-two size up to 64 bytes lies in one piece), and within the
// address space.
std::uint64_t piece_bytes_for(const accelerator_limits& limits, const std::string_view device_path) {
    const std::uint64_t unit = std::lcm(std::uint64_t{std::max<std::uint32_t>(limits.binding_alignment, 1)}, 64);
    const std::uint64_t largest = std::min({limits.max_allocation_bytes, limits.max_binding_bytes,
                                            std::uint64_t{std::numeric_limits<std::size_t>::max()}});
    const std::uint64_t piece = largest / unit * unit;
    if (piece == 0)
        throw runtime_exception("Accelerator \"" + std::string(device_path) + "\": its largest binding (" +
                                    std::to_string(limits.max_binding_bytes) + " bytes) or allocation (" +
                                    std::to_string(limits.max_allocation_bytes) + " bytes) holds no " +
                                    std::to_string(unit) + " bytes, a unit of its binding alignment.",
                                kUnspecifiedFailure);
    return piece;
}

// Refuses an array that no heap of the device can hold, before any of it is
// allocated; a device that lists no heaps is left to its allocations.
void check_heaps(const accelerator_limits& limits, std::uint64_t bytes, const std::string_view device_path) {
    if (limits.heaps.empty()) return;
    const auto largest = std::max_element(limits.heaps.begin(), limits.heaps.end(),
                                          [](const auto& a, const auto& b) { return a.size_bytes < b.size_bytes; });
    if (bytes > largest->size_bytes)
        throw runtime_exception("Accelerator \"" + std::string(device_path) + "\" cannot hold an array of " +
                                    std::to_string(bytes) + " bytes: its largest memory heap has " +
                                    std::to_string(largest->size_bytes) + " bytes.",
                                kOutOfDeviceMemory);
}

}  // namespace

void copy_between(const ViewParts& src, const ViewParts& dst) {
    if (src.device || dst.device) refuse_forked_use();
    const bool src_missing = src.storage == nullptr && src.host == nullptr;
    const bool dst_missing = dst.storage == nullptr && dst.host == nullptr;
    if (src_missing || dst_missing) throw_moved_from_view();
    if (src.element_size != dst.element_size)
        throw runtime_exception("Failed to copy between buffers.", kInvalidArgument);
    if (src.size_bytes > dst.size_bytes)
        throw runtime_exception("Invalid src argument(s). src size exceeds total size of the dest.", kInvalidArgument);

    // Host memory first takes in what pending launches write into it, so that
    // the copy neither misses those writes nor is overwritten by them later.
    if (src.host) synchronize(*src.host);
    if (dst.host) synchronize(*dst.host);

    const std::uint64_t bytes = src.size_bytes;
    if (src.host && dst.host) {
        std::memmove(dst.host->base + dst.offset_bytes, src.host->base + src.offset_bytes,
                     static_cast<std::size_t>(bytes));
    } else if (src.host) {
        write_device(dst, 0, src.host->base + src.offset_bytes, bytes);
    } else if (dst.host) {
        read_device(src, 0, dst.host->base + dst.offset_bytes, bytes);
    } else if (src.device != dst.device ||
               (src.storage == dst.storage && src.storage->pieces.size() > 1 &&
                src.offset_bytes < dst.offset_bytes + bytes && dst.offset_bytes < src.offset_bytes + bytes)) {
        copy_through_host(src, dst, bytes);
    } else {
        // Each stretch of the source within one piece, cut again where the
        // destination's pieces end. Within one piece the device itself deals
        // with overlap.
        for_each_stretch(
            *src.storage, src.offset_bytes, bytes,
            [&](const DeviceBuffer& from, std::size_t from_offset, std::size_t count, std::uint64_t done) {
                for_each_stretch(
                    *dst.storage, dst.offset_bytes + done, count,
                    [&](DeviceBuffer& to, std::size_t to_offset, std::size_t part, std::uint64_t part_done) {
                        src.device->copy(from, from_offset + static_cast<std::size_t>(part_done), to, to_offset, part);
                    });
            });
    }
}

std::size_t binding_position(const ViewParts& view) {
    // A launch binds a host view alone, from its first element; a view with
    // no memory (moved from) is refused by the launch itself.
    if (view.host) return 0;
    if (!view.storage) return static_cast<std::size_t>(view.offset_bytes / view.element_size);
    const DeviceStorage& storage = *view.storage;
    return static_cast<std::size_t>(view.offset_bytes % storage.piece_bytes % storage.binding_alignment /
                                    view.element_size);
}

std::int64_t bindable_extent(const ViewParts& view) {
    const std::uint64_t extent = view.size_bytes / view.element_size;
    if (view.host || !view.storage) return static_cast<std::int64_t>(extent);
    const std::uint64_t in_piece = view.offset_bytes % view.storage->piece_bytes;
    return static_cast<std::int64_t>(std::min(extent, (view.storage->piece_bytes - in_piece) / view.element_size));
}

std::int64_t bindable_extent(const ViewParts& view, const accelerator_view& on) {
    if (!view.host) return bindable_extent(view);
    // A back end may take a host view in through an allocation of its own
    // (a staging buffer): that must hold it too.
    const accelerator_limits& limits = Internals::device(on)->limits();
    const std::uint64_t most = std::min(limits.max_binding_bytes, limits.max_allocation_bytes) / view.element_size;
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(view.size_bytes / view.element_size, std::max<std::uint64_t>(most, 1)));
}

}  // namespace detail

accelerator_view array::default_view() { return accelerator().get_default_view(); }

array::array(std::int64_t extent, std::span<const std::uint32_t> source)
    : array(extent, source.data(), source.size(), sizeof(std::uint32_t), default_view()) {}

array::array(std::int64_t extent, std::span<const std::uint32_t> source, const accelerator_view& on)
    : array(extent, source.data(), source.size(), sizeof(std::uint32_t), on) {}

array::array(std::int64_t extent, const void* source, std::size_t source_count, std::size_t element_size,
             const accelerator_view& on)
    : device_(detail::Internals::device(on)), extent_(extent), element_size_(element_size) {
    detail::refuse_forked_use();
    if (extent < 1) detail::throw_bad_extent();
    if (std::uint64_t{source_count} > static_cast<std::uint64_t>(extent))
        throw runtime_exception("Invalid src argument(s). src size exceeds total size of the dest.", kInvalidArgument);
    const accelerator_limits& limits = device_->limits();
    // No 64-bit byte count wraps: so many bytes exceed every heap anyway.
    if (static_cast<std::uint64_t>(extent) > std::numeric_limits<std::uint64_t>::max() / element_size)
        throw runtime_exception("Accelerator \"" + device_->path() + "\" cannot hold an array of " +
                                    std::to_string(extent) + " elements of " + std::to_string(element_size) +
                                    " bytes: that exceeds 2^64 bytes.",
                                kOutOfDeviceMemory);
    const std::uint64_t bytes = static_cast<std::uint64_t>(extent) * element_size;
    detail::check_heaps(limits, bytes, device_->path());
    auto storage = std::make_shared<detail::DeviceStorage>();
    // Pieces are whole multiples of 64 bytes, so no element straddles two.
    storage->piece_bytes = detail::piece_bytes_for(limits, device_->path());
    storage->binding_alignment = std::max<std::uint32_t>(limits.binding_alignment, 1);
    for (std::uint64_t at = 0; at < bytes; at += storage->piece_bytes)
        storage->pieces.push_back(
            device_->allocate(static_cast<std::size_t>(std::min(storage->piece_bytes, bytes - at))));
    storage_ = std::move(storage);

    const detail::ViewParts all{device_.get(), storage_.get(), nullptr, 0, element_size, bytes};
    const std::uint64_t source_bytes = std::uint64_t{source_count} * element_size;
    if (source_bytes > 0) detail::write_device(all, 0, static_cast<const std::byte*>(source), source_bytes);
    // The rest is zeros, written a bounded piece at a time.
    const std::vector<std::byte> zeros(
        static_cast<std::size_t>(std::min(bytes - source_bytes, std::uint64_t{1} << 20)));
    for (std::uint64_t at = source_bytes; at < bytes; at += zeros.size())
        detail::write_device(all, at, zeros.data(), std::min<std::uint64_t>(zeros.size(), bytes - at));
}

}  // namespace pelkar
