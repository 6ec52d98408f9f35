// One OpenCL device as an accelerator. Private to accel/opencl/.
//
// Every call goes through one in-order command queue, so that a buffer a
// launch still uses may be written again at once: the queue runs the write
// after the launch. Copies block; launches return once queued. Host memory
// bound to a launch goes through device buffers kept in a pool; what a kernel
// writes there is read into the host memory when it is synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include "discovery.hpp"
#include "opencl_api.hpp"

namespace pelkar::detail::opencl {

// What a device is, read once when it is found (in the child process that
// lists the devices, whence it comes as bytes: discovery.cpp).
struct DeviceInfo {
    std::string path;
    std::string description;
    device_kind kind;
    accelerator_limits limits;
    std::uint64_t local_memory_bytes;
};

class OpenClDevice;

// A memory object, released with its last owner.
class MemObject {
public:
    MemObject() = default;
    MemObject(const Api& api, cl_mem mem) : api_(&api), mem_(mem) {}
    MemObject(MemObject&& other) noexcept : api_(other.api_), mem_(std::exchange(other.mem_, nullptr)) {}
    MemObject& operator=(MemObject&& other) noexcept {
        std::swap(api_, other.api_);
        std::swap(mem_, other.mem_);
        return *this;
    }
    // OpenCL keeps the memory until the commands that use it have completed.
    ~MemObject() {
        if (mem_ && !released_at_exit()) api_->clReleaseMemObject(mem_);
    }
    cl_mem get() const { return mem_; }

private:
    const Api* api_ = nullptr;
    cl_mem mem_ = nullptr;
};

class OpenClBuffer final : public DeviceBuffer {
public:
    OpenClBuffer(std::size_t size_bytes, MemObject mem) : DeviceBuffer(size_bytes), mem_(std::move(mem)) {}
    cl_mem handle() const { return mem_.get(); }

private:
    MemObject mem_;
};

class OpenClDevice final : public Device {
public:
    // Holds no OpenCL object until its first use, which opens the loader in
    // this process and finds the device there again by its path.
    explicit OpenClDevice(DeviceInfo info);
    ~OpenClDevice() override;

    // At exit (discovery.cpp): the context goes, and later calls fail.
    void close() noexcept;

    const std::string& path() const override { return info_.path; }
    const std::string& description() const override { return info_.description; }
    device_kind kind() const override { return info_.kind; }
    const accelerator_limits& limits() const override { return info_.limits; }

    std::shared_ptr<DeviceBuffer> allocate(std::size_t size_bytes) override;
    void write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) override;
    void read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) override;
    void copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
              std::size_t size_bytes) override;
    void prepare(const Kernel& kernel) override;
    void launch(const LaunchRequest& request) override;
    void synchronize(HostRegion& region) override;
    void forget(HostRegion& region) noexcept override;

    // See testing.hpp.
    std::uint64_t staging_bytes();

private:
    // A device buffer standing in for host memory in launches; `owner` is the
    // region whose kernel writes it holds until that region is synchronised.
    struct Staging {
        MemObject mem;
        std::size_t size_bytes;
        HostRegion* owner = nullptr;
        std::size_t region_offset = 0;  // the bytes of `owner` that it holds
        std::size_t region_bytes = 0;
    };

    struct Program {
        cl_program program = nullptr;
        cl_kernel kernel = nullptr;
    };

    // The context and queue, made at first use so that listing the device
    // does not start its driver. Released in reverse: staging, kernels and
    // programs, then the queue, then the context.
    struct Context {
        // User-provided: clang 14 finds no default constructor for a nested
        // class with member initializers inside its enclosing class.
        Context() {}
        const Api* api = nullptr;
        cl_context context = nullptr;
        cl_command_queue queue = nullptr;
        std::map<const void*, Program> programs;  // by the build's code, static data of the program
        std::vector<std::unique_ptr<Staging>> staging;
        ~Context();
    };

    // Everything below expects the lock to be held.
    Context& context();
    const Program& program(const Kernel& kernel);
    MemObject make_buffer(std::size_t size_bytes);
    Staging& acquire_staging(std::size_t size_bytes);
    Staging* staging_of(const HostRegion& region);
    void check(const char* call, cl_int error) const;
    Staging& stage(const Binding& binding);

    std::shared_ptr<const Loader> loader_;  // from the first use on; outlives every object made through it
    const Api* api_ = nullptr;
    cl_device_id id_ = nullptr;
    DeviceInfo info_;
    std::mutex mutex_;  // callers on several threads take turns
    std::optional<Context> context_;
};

}  // namespace pelkar::detail::opencl
