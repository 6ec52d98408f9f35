// What a back end provides: the one interface between the handles of
// <pelkar/accel.hpp> and every back end (accel/<name>/). Private to accel/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar::detail {

// Device memory of one back end. Only its own device reads or writes it.
class DeviceBuffer {
public:
    explicit DeviceBuffer(std::size_t size_bytes) : size_bytes_(size_bytes) {}
    virtual ~DeviceBuffer() = default;
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    std::size_t size_bytes() const { return size_bytes_; }

private:
    std::size_t size_bytes_;
};

// The device memory of one array: pieces of piece_bytes each, the last one
// possibly shorter, so that an array may exceed the device's largest
// allocation and what one binding may span. piece_bytes is a multiple of the
// binding alignment, both fixed when the array is made.
struct DeviceStorage {
    std::vector<std::shared_ptr<DeviceBuffer>> pieces;
    std::uint64_t piece_bytes;
    std::uint32_t binding_alignment;
};

// Host memory under a host view, shared by the view and all its copies.
// A launch that writes it leaves `pending_writer` set until the region is
// synchronised; when the last view goes first, the writer is told to forget it.
struct HostRegion {
    std::byte* base;
    std::size_t size_bytes;
    bool write_only = false;
    std::shared_ptr<Device> pending_writer;

    HostRegion(std::byte* region_base, std::size_t region_bytes) : base(region_base), size_bytes(region_bytes) {}
    HostRegion(const HostRegion&) = delete;
    HostRegion& operator=(const HostRegion&) = delete;
    ~HostRegion();
};

// One range bound to a launch: exactly one of buffer and host is set. A
// buffer's range is [offset_bytes, offset_bytes + size_bytes) of it, with the
// offset a multiple of the device's binding_alignment and the size at most its
// max_binding_bytes; the kernel's element positions count from the range's
// start. So do they for a host region, of which the range is the bound view
// alone: [offset_bytes, offset_bytes + size_bytes) of it, in any word.
struct Binding {
    DeviceBuffer* buffer = nullptr;
    HostRegion* host = nullptr;
    std::size_t offset_bytes = 0;
    std::size_t size_bytes = 0;
};

struct LaunchRequest {
    const Kernel& kernel;
    std::uint32_t tile_count;
    Binding bindings[2];
    std::span<const std::byte> params;
};

class Device {
public:
    virtual ~Device() = default;

    virtual const std::string& path() const = 0;
    virtual const std::string& description() const = 0;
    virtual device_kind kind() const = 0;
    virtual const accelerator_limits& limits() const = 0;

    // Memory of at least `size_bytes`; contents undefined.
    virtual std::shared_ptr<DeviceBuffer> allocate(std::size_t size_bytes) = 0;

    // Copies that return once they have completed. Offsets and sizes are in
    // bytes and lie inside the buffers; the accel layer has checked them.
    virtual void write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) = 0;
    virtual void read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) = 0;
    virtual void copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
                      std::size_t size_bytes) = 0;

    // Makes ready what running `kernel` needs (a pipeline, say), so that its
    // first launch costs no more than any other. Refuses a kernel that this
    // back end has no build of with kInvalidArgument, as launch() does, so
    // that the engine learns from the device alone which kernels it runs.
    virtual void prepare(const Kernel& kernel) = 0;

    // Runs a kernel; may return before it has. Bindings of host memory are
    // read from their region unless it is write-only, and what the kernel
    // writes into binding 1 reaches the region at synchronize(). The accel
    // layer has checked the shape against the kernel.
    virtual void launch(const LaunchRequest& request) = 0;

    // Waits for the launches that write `region` and leaves their writes there.
    virtual void synchronize(HostRegion& region) = 0;

    // `region` is going away unsynchronised: wait for the launches that use it
    // and drop their writes. Must not throw.
    virtual void forget(HostRegion& region) noexcept = 0;

    // The device's own time inside kernels, summed over the timed launches it
    // has seen complete; empty for a back end without a device clock.
    // Launches are timed while time_launches(true) has been called more often
    // than time_launches(false). Neither throws.
    virtual std::optional<double> device_time_ms() { return std::nullopt; }
    virtual void time_launches(bool /*start*/) noexcept {}
};

}  // namespace pelkar::detail
