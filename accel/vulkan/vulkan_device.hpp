// One Vulkan physical device as an accelerator. Private to accel/vulkan/.
//
// Every launch and every blocking copy is one command buffer, one submit and
// one fence on the device's one compute queue. Each command buffer opens with
// a barrier that orders it after everything submitted before it, so that
// submissions need no waits between them; a launch ends with a compute-to-host
// barrier, since a fence alone does not make device writes visible to the host.
// Host memory that a kernel binds goes through host-visible staging buffers,
// kept in a pool and reused from pass to pass.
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

#include "accel/device.hpp"
#include "accel/vulkan/instance.hpp"
#include "accel/vulkan/vulkan_api.hpp"

namespace pelkar::detail::vulkan {

// What the device is, read once when it is found.
struct DeviceInfo {
    std::string path;
    std::string description;
    device_kind kind;
    std::uint32_t queue_family;
    vk::PhysicalDeviceLimits limits;
    vk::DeviceSize max_allocation_bytes;
    vk::PhysicalDeviceMemoryProperties memory;
};

class VulkanDevice;

// Memory of a device array: device-local where the device has such memory.
class VulkanBuffer final : public DeviceBuffer {
public:
    VulkanBuffer(VulkanDevice& owner, std::size_t size_bytes, vk::raii::Buffer buffer,
                 vk::raii::DeviceMemory memory);
    // Waits for the submissions that still use the buffer.
    ~VulkanBuffer() override;

    vk::Buffer handle() const { return *buffer_; }
    std::uint64_t last_use = 0;  // serial of the last submission that uses it

private:
    VulkanDevice& owner_;  // outlives the buffer: every view of it holds the device
    vk::raii::Buffer buffer_;
    vk::raii::DeviceMemory memory_;  // destroyed after the buffer bound to it
};

class VulkanDevice final : public Device {
public:
    VulkanDevice(std::shared_ptr<Instance> instance, vk::raii::PhysicalDevice physical, DeviceInfo info);
    ~VulkanDevice() override;

    const std::string& path() const override { return info_.path; }
    const std::string& description() const override { return info_.description; }
    device_kind kind() const override { return info_.kind; }
    const accelerator_limits& limits() const override { return limits_; }

    std::shared_ptr<DeviceBuffer> allocate(std::size_t size_bytes) override;
    void write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) override;
    void read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) override;
    void copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
              std::size_t size_bytes) override;
    void prepare(const Kernel& kernel) override;
    void launch(const LaunchRequest& request) override;
    void synchronize(HostRegion& region) override;
    void forget(HostRegion& region) noexcept override;

    // Waits until submission `serial` has completed; never throws.
    void wait_quietly(std::uint64_t serial) noexcept;

    // See accel/vulkan/validation.hpp.
    ValidationMode validation() const { return instance_->validation(); }
    void provoke_validation_error();

private:
    // Host-visible memory that a launch binds in place of host memory, or that
    // a copy goes through. `owner` is the host region whose kernel writes it
    // holds until that region is synchronised.
    struct Staging {
        vk::raii::Buffer buffer;
        vk::raii::DeviceMemory memory;
        std::byte* mapped;
        std::size_t size_bytes;
        HostRegion* owner = nullptr;
        std::uint64_t busy_until = 0;  // serial of the last submission that uses it
    };

    // What one submission needs, used round-robin.
    struct Slot {
        vk::raii::CommandBuffer commands;
        vk::raii::Fence fence;
        vk::raii::DescriptorSet descriptors;
        // The launch status word, bound as binding 2: a kernel sets it when
        // it could not finish, as when the driver ended its loop early.
        Staging status;
        std::uint64_t serial = 0;
        bool retired = true;             // completion seen and status read
        bool launched = false;           // a kernel, not a copy
        std::string kernel_name;
        HostRegion* output = nullptr;    // host memory that the kernel writes
    };

    // A launch whose kernel reported that it could not finish.
    struct Fault {
        std::uint64_t serial;
        HostRegion* output;
        std::string message;
    };

    // Everything made on the logical device, created at first use so that a
    // program that never touches this device does not start its driver.
    // Destroyed in reverse: staging, pipelines and slots before the pools and
    // layouts they come from, and the logical device last.
    struct Context {
        vk::raii::Device device;
        vk::raii::Queue queue;
        vk::raii::DescriptorSetLayout set_layout;
        vk::raii::PipelineLayout pipeline_layout;
        vk::raii::DescriptorPool descriptor_pool;
        vk::raii::CommandPool command_pool;
        std::vector<Slot> slots;
        // Keyed by the SPIR-V image, which is static data of the program.
        std::map<std::pair<const std::uint32_t*, std::size_t>, vk::raii::Pipeline> pipelines;
        std::vector<std::unique_ptr<Staging>> staging;
        std::vector<Fault> faults;
        std::size_t next_slot = 0;
        std::uint64_t submitted = 0;  // serial of the last submission
        std::uint64_t completed = 0;  // every submission up to this one has completed

        explicit Context(vk::raii::Device logical, vk::raii::Queue compute_queue);
        ~Context();
    };

    Context& context();
    const vk::raii::Pipeline& pipeline(const Kernel& kernel);
    vk::raii::DeviceMemory allocate_memory(const vk::raii::Buffer& buffer, vk::MemoryPropertyFlags required,
                                           vk::MemoryPropertyFlags preferred);
    vk::raii::Buffer make_buffer(std::size_t size_bytes);

    Staging make_staging(std::size_t size_bytes);
    Staging& acquire_staging(std::size_t size_bytes);
    void flush(const Staging& staging);
    void invalidate(const Staging& staging);
    Staging* staging_of(const HostRegion& region);

    Slot& begin_submission();
    std::uint64_t submit(Slot& slot);
    void wait(std::uint64_t serial);
    void poll_completed();
    void retire_completed();
    void report_faults_without_output();
    void check_binding_size(std::size_t size_bytes, int binding) const;

    // Destroyed in reverse: the logical device's objects, then the physical
    // device's function table, then the instance they all come from.
    std::shared_ptr<Instance> instance_;
    vk::raii::PhysicalDevice physical_;
    // Callers on several threads take turns. Recursive, since a buffer or a
    // host region may go, and wait through this device, inside a call.
    std::recursive_mutex mutex_;
    DeviceInfo info_;
    accelerator_limits limits_;
    std::optional<Context> context_;
};

// Every physical device of `instance` that has a compute queue.
std::vector<std::shared_ptr<Device>> devices_of(const std::shared_ptr<Instance>& instance);

}  // namespace pelkar::detail::vulkan
