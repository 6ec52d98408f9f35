// One Vulkan physical device as an accelerator. Private to accel/vulkan/.
//
// Every launch and every blocking copy is one command buffer, one submit and
// one fence on the device's one compute queue. Each command buffer opens with
// a barrier that orders it after everything submitted before it, so that
// submissions need no waits between them; a launch ends with a compute-to-host
// barrier, since a fence alone does not make device writes visible to the host.
// Host memory that a kernel binds goes through host-visible staging buffers,
// kept in a pool and reused from pass to pass.
//
// The class is implemented by concern: vulkan_device.cpp (the logical device
// and what is made with it), device_entry.hpp (what every entry point does
// first and last), memory.cpp (arrays and staging), submissions.cpp (the ring
// of command buffers and the faults kernels report), copies.cpp, pipelines.cpp
// and launch.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include <pelkar/vulkan_kernel.hpp>
#include "instance.hpp"
#include "testing.hpp"
#include "vulkan_api.hpp"

namespace pelkar::detail::vulkan {

// Command buffers, fences and descriptor sets in the ring.
inline constexpr std::size_t kSlotCount = 3;
// The two buffers of a launch and its status word, as the kernel interface
// lays them out; the ring's descriptor writes index them in that order.
using vulkan_kernel::kBindingCount;
using vulkan_kernel::kMaxParamBytes;
static_assert(vulkan_kernel::kBindings[0] == 0 && vulkan_kernel::kBindings[1] == 1 &&
              vulkan_kernel::kStatusBinding == 2 && vulkan_kernel::kDescriptorSet == 0);

inline std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// What a piece of memory is for, which decides its memory type (memory.cpp).
enum class MemoryUse {
    array,     // a device array: the device's own memory, never mapped
    upload,    // staging the host writes and the device reads
    download,  // staging the device writes and the host reads (and may write too)
};
inline constexpr std::size_t kMemoryUseCount = 3;

// What the device is, read once when it is found: plain data, since the
// devices are listed in a process of their own and come back as bytes
// (discovery.cpp).
struct DeviceFigures {
    device_kind kind = device_kind::other;
    std::uint32_t queue_family = 0;
    vk::PhysicalDeviceLimits limits;
    vk::DeviceSize max_allocation_bytes = 0;
    vk::PhysicalDeviceMemoryProperties memory;
    std::uint32_t subgroup_size = 1;
    bool subgroup_arithmetic = false;                 // in compute shaders
    std::uint32_t compute_units = 0;                  // 0: no extension reports them
    std::uint32_t timestamp_bits = 0;                 // of the compute queue; 0: it keeps no time
    ValidationMode validation = ValidationMode::off;  // of the instance that found it
};

struct DeviceInfo : DeviceFigures {
    std::string path;
    std::string description;
};

class VulkanDevice;

// Memory of a device array: device-local where the device has such memory.
class VulkanBuffer final : public DeviceBuffer {
public:
    VulkanBuffer(VulkanDevice& owner, std::size_t size_bytes, vk::raii::Buffer buffer, vk::raii::DeviceMemory memory,
                 vk::MemoryPropertyFlags memory_flags);
    // Hands the memory back to the device, which frees it once the
    // submissions that still use it have completed.
    ~VulkanBuffer() override;

    vk::Buffer handle() const { return *buffer_; }
    pelkar::vulkan::testing::MemoryTraits memory_traits() const;  // for tests
    std::uint64_t last_use = 0;                                   // serial of the last submission that uses it

private:
    VulkanDevice& owner_;  // outlives the buffer: every view of it holds the device
    vk::raii::Buffer buffer_;
    vk::raii::DeviceMemory memory_;  // destroyed after the buffer bound to it
    vk::MemoryPropertyFlags memory_flags_;
};

class VulkanDevice final : public Device {
public:
    // Holds no Vulkan object until its first use, which opens the instance
    // of this process and finds the device there again by its path.
    explicit VulkanDevice(DeviceInfo info);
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
    std::optional<double> device_time_ms() override;
    void time_launches(bool start) noexcept override;

    // Takes the memory of a buffer that is going away; it is freed once
    // submission `last_use` has completed. Never waits and never takes the
    // device's lock, so a buffer may go at any time, also inside a call.
    void retire(vk::raii::Buffer buffer, vk::raii::DeviceMemory memory, std::uint64_t last_use) noexcept;

    // At exit (discovery.cpp): the logical device, then this device's hold
    // on the instance, go; later calls fail, and a buffer that goes after
    // this leaves its handles to the process's end.
    void close() noexcept;

    // See accel/vulkan/testing.hpp.
    pelkar::vulkan::testing::MemoryTraits memory_traits(MemoryUse use);

    // See testing.hpp.
    ValidationMode validation() const { return info_.validation; }
    std::uint64_t staging_bytes();
    void provoke_validation_error();

private:
    // Host-visible memory that a launch binds in place of host memory, or that
    // a copy goes through. `owner` is the host region whose kernel writes it
    // holds until that region is synchronised.
    struct Staging {
        vk::raii::Buffer buffer;
        vk::raii::DeviceMemory memory;
        std::byte* mapped;  // all of the memory, from its start
        std::size_t size_bytes;
        std::uint32_t memory_type;
        bool coherent;                // else flushed and invalidated by range
        vk::DeviceSize memory_bytes;  // of the allocation, for those ranges
        HostRegion* owner = nullptr;
        std::size_t region_offset = 0;  // the bytes of `owner` that it holds
        std::size_t region_bytes = 0;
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
        bool retired = true;    // completion seen and status read
        bool launched = false;  // a kernel, not a copy
        bool timed = false;     // its timestamps are to be read
        std::string kernel_name;
        HostRegion* output = nullptr;  // host memory that the kernel writes
    };

    // Two timestamps per slot, around its dispatch, where the queue has them.
    static constexpr std::uint32_t first_timestamp(std::size_t slot) { return static_cast<std::uint32_t>(2 * slot); }

    // A launch whose kernel reported that it could not finish.
    struct Fault {
        std::uint64_t serial;
        HostRegion* output;
        std::string message;
    };

    // The memory of a buffer that has gone, kept until its last submission
    // has completed.
    struct Retired {
        vk::raii::DeviceMemory memory;
        vk::raii::Buffer buffer;  // destroyed before the memory bound to it
        std::uint64_t last_use;
    };

    // Everything made on the logical device, created at first use so that a
    // program that never touches this device does not start its driver.
    // Destroyed in reverse: retired buffers, staging, pipelines and slots
    // before the pools and layouts they come from, and the logical device last.
    struct Context {
        vk::raii::Device device;
        vk::raii::Queue queue;
        vk::raii::DescriptorSetLayout set_layout;
        vk::raii::PipelineLayout pipeline_layout;
        vk::raii::DescriptorPool descriptor_pool;
        vk::raii::CommandPool command_pool;
        std::vector<Slot> slots;
        vk::raii::QueryPool timestamps;  // null where the queue keeps no time
        double kernel_ns = 0;            // device time of the launches retired so far
        // Keyed by the SPIR-V image, which is static data of the program, and
        // the descriptor's tile size and tile memory, which the checks before
        // a pipeline is made compare with the image and the device.
        std::map<std::tuple<const std::uint32_t*, std::size_t, std::uint32_t, std::uint32_t>, vk::raii::Pipeline>
            pipelines;
        std::vector<std::unique_ptr<Staging>> staging;
        std::vector<Fault> faults;
        std::vector<Retired> retired;  // guarded by retired_mutex_, not mutex_
        // The memory type of each use; every buffer here has the same usage,
        // so the same types fit all of them.
        std::array<std::uint32_t, kMemoryUseCount> memory_types{};
        std::size_t next_slot = 0;
        std::uint64_t submitted = 0;  // serial of the last submission
        std::uint64_t completed = 0;  // every submission up to this one has completed

        explicit Context(vk::raii::Device logical, vk::raii::Queue compute_queue);
        ~Context();
    };

    // What an entry point reports besides the validation layer's messages:
    // the faults of earlier launches that wrote device memory, before its
    // work, or also after it, when its work waited for those launches.
    enum class FaultReport { none, before, before_and_after };
    struct NoUndo {
        void operator()() const noexcept {}
        template <typename Result>
        void operator()(const Result&) const noexcept {}
    };

    // Every entry point: takes the lock, reports what is pending, runs `body`
    // with Vulkan failures translated, and reports what the body caused;
    // `undo` (given the body's result) takes back a body whose report fails.
    // Defined in device_entry.hpp.
    template <typename Body, typename Undo = NoUndo>
    decltype(auto) entry(FaultReport faults, Body&& body, Undo&& undo = {});

    // Everything below expects the lock to be held.
    Context& context();
    void free_retired(bool wait_for_all);
    // The first failure that reported the device lost is kept; later calls
    // fail with it at once.
    void note_lost(const std::string& failure);
    void throw_if_lost() const;

    // memory.cpp
    void choose_memory_types(Context& ctx);
    // Memory of the type chosen for `use`, bound to `buffer`; `flags` are
    // that type's.
    vk::raii::DeviceMemory allocate_memory(const vk::raii::Buffer& buffer, MemoryUse use,
                                           vk::MemoryPropertyFlags& flags);
    vk::raii::Buffer make_buffer(std::size_t size_bytes);
    Staging make_staging(std::size_t size_bytes, MemoryUse use);
    Staging& acquire_staging(std::size_t size_bytes, MemoryUse use);
    // Makes bytes [0, size_bytes) of `staging` that the host wrote visible to
    // the device, and those the device wrote visible to the host: nothing on
    // coherent memory, else the range rounded out to nonCoherentAtomSize.
    void flush(const Staging& staging, std::size_t size_bytes);
    void invalidate(const Staging& staging, std::size_t size_bytes);
    vk::MappedMemoryRange mapped_range(const Staging& staging, std::size_t size_bytes) const;
    Staging* staging_of(const HostRegion& region);

    // submissions.cpp
    Slot& begin_submission();
    std::uint64_t submit(Slot& slot);
    void wait(std::uint64_t serial);
    // Waits until submission `serial` has completed; never throws.
    void wait_quietly(std::uint64_t serial) noexcept;
    void poll_completed();
    void retire_completed();
    void report_faults_without_output();

    // copies.cpp
    void upload(VulkanBuffer& target, std::size_t offset, const void* src, std::size_t size_bytes);
    void download(VulkanBuffer& source, std::size_t offset, void* dst, std::size_t size_bytes);

    // pipelines.cpp
    const vk::raii::Pipeline& pipeline(const Kernel& kernel);

    // launch.cpp
    std::uint64_t record_launch(const LaunchRequest& request);
    void check_binding(std::size_t offset_bytes, std::size_t size_bytes, std::size_t buffer_bytes, int binding) const;

    // Null until the first use. Destroyed in reverse: the logical device's
    // objects, then the physical device's function table, then the instance
    // they all come from.
    std::shared_ptr<Instance> instance_;
    vk::raii::PhysicalDevice physical_;
    // Callers on several threads take turns. Nothing inside a call takes it
    // again: internal paths call each other's lock-free parts, and a buffer
    // that goes inside a call only hands its memory to retire().
    std::mutex mutex_;
    // Only for Context::retired; never held while taking mutex_.
    std::mutex retired_mutex_;
    DeviceInfo info_;
    accelerator_limits limits_;
    std::optional<Context> context_;
    std::optional<std::string> lost_;  // the failure that lost the device
    // The compute queue's timestamp bits (0: it has no timestamps) and the
    // nanoseconds of one tick.
    std::uint32_t timestamp_bits_;
    float timestamp_period_;
    std::uint32_t timers_ = 0;  // launch timers alive: launches are timed while any is
};

// The Vulkan device behind `accelerator`, for Vulkan's own test hooks;
// refuses any other accelerator with kInvalidArgument.
VulkanDevice& vulkan_device_of(const accelerator& accelerator);

}  // namespace pelkar::detail::vulkan
