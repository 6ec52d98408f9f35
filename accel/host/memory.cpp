// The host emulation's memory: buffers of host memory, and copies between
// them and the host's, the large ones shared by the team.
#include <sys/mman.h>

#include <cstring>
#include <new>
#include <string>

#include "hook_state.hpp"
#include "host_device.hpp"

namespace pelkar::detail {
namespace {

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

class HostBuffer final : public DeviceBuffer {
public:
    explicit HostBuffer(std::size_t size_bytes)
        : DeviceBuffer(size_bytes), alignment_(alignment_for(size_bytes)), words_(allocate(size_bytes, alignment_)) {}
    ~HostBuffer() override { ::operator delete(words_, alignment_); }

    std::uint32_t* words() const { return words_; }

private:
    // A buffer of a huge page or more starts on one and asks the kernel for
    // huge pages (a hint, where transparent huge pages are on at all): a large
    // array then costs a page fault per 2 MiB, not per 4 KiB, and its pages
    // map onto the caches the same way on every run.
    static std::align_val_t alignment_for(std::size_t size_bytes) {
        return std::align_val_t{size_bytes >= kHugePageBytes ? kHugePageBytes : kLineBytes};
    }

    static std::uint32_t* allocate(std::size_t size_bytes, std::align_val_t alignment) {
        void* memory = ::operator new(size_bytes, alignment, std::nothrow);
        if (memory == nullptr)
            throw runtime_exception("Host emulation: out of memory for a buffer of " + std::to_string(size_bytes) +
                                        " bytes.",
                                    kOutOfDeviceMemory);
#if defined(MADV_HUGEPAGE)
        if (alignment == std::align_val_t{kHugePageBytes})
            madvise(memory, size_bytes / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
#endif
        return static_cast<std::uint32_t*>(memory);
    }

    std::align_val_t alignment_;
    std::uint32_t* words_;
};

}  // namespace

std::uint32_t* words_of(const Binding& binding) {
    if (binding.host) return reinterpret_cast<std::uint32_t*>(binding.host->base + binding.offset_bytes);
    return static_cast<const HostBuffer*>(binding.buffer)->words() + binding.offset_bytes / sizeof(std::uint32_t);
}

std::shared_ptr<DeviceBuffer> HostDevice::allocate(std::size_t size_bytes) {
    check_injected_fault(host::testing::operation::allocation);
    return std::make_shared<HostBuffer>(size_bytes);
}

void HostDevice::write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) {
    check_injected_fault(host::testing::operation::copy);
    copy_by_team(bytes_of(dst) + dst_offset, static_cast<const std::byte*>(src), size_bytes);
}

void HostDevice::read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) {
    check_injected_fault(host::testing::operation::copy);
    copy_by_team(static_cast<std::byte*>(dst), bytes_of(src) + src_offset, size_bytes);
}

void HostDevice::copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
                      std::size_t size_bytes) {
    check_injected_fault(host::testing::operation::copy);
    std::memmove(bytes_of(dst) + dst_offset, bytes_of(src) + src_offset, size_bytes);
}

std::byte* HostDevice::bytes_of(const DeviceBuffer& buffer) {
    return reinterpret_cast<std::byte*>(static_cast<const HostBuffer&>(buffer).words());
}

// A large copy between host and device memory is shared by the team, each
// member one contiguous part: it runs at the memory's speed, and the page
// faults of fresh memory (most of making a large array) are taken by all
// cores at once.
void HostDevice::copy_by_team(std::byte* to, const std::byte* from, std::size_t size_bytes) {
    const std::uint32_t team = requested_team();
    if (team == 1 || size_bytes < kTeamCopyBytes) return void(std::memcpy(to, from, size_bytes));
    const std::lock_guard lock(launch_mutex_);
    on_pinned_team(team, [&](std::uint32_t member, std::uint32_t size) {
        // Whole cache lines each, in 64-bit arithmetic for the 32-bit build.
        const std::uint64_t lines = (std::uint64_t{size_bytes} + 63) / 64;
        const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(size_bytes, lines * member / size * 64));
        const auto last =
            static_cast<std::size_t>(std::min<std::uint64_t>(size_bytes, lines * (member + 1) / size * 64));
        std::memcpy(to + first, from + first, last - first);
    });
}

}  // namespace pelkar::detail
