// The ring of submissions: command buffers recorded, submitted and waited
// for, and the faults that kernels report through their status word.
#include <algorithm>
#include <array>
#include <limits>

#include "device_entry.hpp"

namespace pelkar::detail::vulkan {
namespace {

// Begins a recording that is submitted once; begin_submission() resets the command buffer before
// each new one.
void record_begin(const vk::raii::CommandBuffer& commands) {
    commands.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    // Orders this submission's work after everything submitted before it.
    const vk::MemoryBarrier after_earlier(vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite,
                                          vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite |
                                              vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
    // Both stages stand on both sides because either submission may be a launch or a copy. The
    // barrier reaches back over earlier submissions since all go to one queue. Earlier reads need
    // no access flag: a write after a read needs only the order of execution.
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer,
                             vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer, {},
                             after_earlier, {}, {});
}

void record_end(const vk::raii::CommandBuffer& commands) {
    // A fence alone does not make device writes visible to the host.
    const vk::MemoryBarrier to_host(vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eHostRead);
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    commands.end();
}

}  // namespace

// Takes the slots in turn, so with three slots submission 4 reuses the slot of submission 1 and
// blocks here until that one has completed. The caller records its work into the returned slot and
// passes it to submit().
VulkanDevice::Slot& VulkanDevice::begin_submission() {
    auto& ctx = context();
    Slot& slot = ctx.slots[ctx.next_slot];
    ctx.next_slot = (ctx.next_slot + 1) % ctx.slots.size();
    // Must come before the lines below: retiring the old submission still reads launched, timed
    // and output, and a command buffer may not be reset while the device runs it.
    wait(slot.serial);
    slot.launched = false;
    slot.timed = false;
    slot.output = nullptr;
    slot.commands.reset();
    record_begin(slot.commands);
    return slot;
}

std::uint64_t VulkanDevice::submit(Slot& slot) {
    auto& ctx = context();
    record_end(slot.commands);
    // A fence must be unsignalled when it is submitted, and this one is still signalled from the
    // slot's last use.
    ctx.device.resetFences(*slot.fence);
    const vk::CommandBuffer commands = *slot.commands;
    ctx.queue.submit(vk::SubmitInfo({}, {}, commands), *slot.fence);
    // Numbered only after the queue has accepted the work. If submit throws, the slot keeps its
    // old, completed serial, and nobody waits for a fence that will not be signalled.
    slot.serial = ++ctx.submitted;
    slot.retired = false;
    return slot.serial;
}

// Blocks until submission `serial` has completed, then retires all that completed with it, which
// may add to the faults. Serial 0, that of a slot not yet used, returns at once.
void VulkanDevice::wait(std::uint64_t serial) {
    auto& ctx = context();
    if (serial <= ctx.completed) return;
    throw_if_lost();
    for (auto& slot : ctx.slots) {
        if (slot.serial != serial) continue;
        const vk::Result result =
            ctx.device.waitForFences(*slot.fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        // A timeout is returned as a result rather than thrown, so it is turned into a failure
        // here.
        if (result != vk::Result::eSuccess) throw_failed(info_.path, "vkWaitForFences", result);
        // One queue: a submission completes after all submitted before it.
        ctx.completed = serial;
        // Comes after completed is raised, since retire_completed() picks its slots by that value.
        retire_completed();
        return;
    }
}

void VulkanDevice::wait_quietly(std::uint64_t serial) noexcept {
    // Reads context_ directly, because context() would open a device that has never been used, and
    // may throw.
    if (!context_ || serial <= context_->completed || lost_) return;
    try {
        translated(info_.path, [&] { wait(serial); });
    } catch (const runtime_exception& error) {
        // Only releases come here, and there is no one to tell; but a lost
        // device stays lost for the calls that follow.
        if (error.get_error_code() == kDeviceLost) note_lost(error.what());
    } catch (...) {
    }
}

// Takes note of finished work without blocking. The queue completes in order, so one signalled
// fence settles all lower serials: with 7, 8 and 6 in the slots and 7 signalled, completed becomes
// 7 and the fence of 6 is not even asked.
void VulkanDevice::poll_completed() {
    auto& ctx = context();
    for (auto& slot : ctx.slots)
        if (slot.serial > ctx.completed && slot.fence.getStatus() == vk::Result::eSuccess) ctx.completed = slot.serial;
    retire_completed();
}

// Settles each completed submission once: adds its device time to kernel_ns and turns an
// unfinished status into a Fault. It has to run before a slot is reused, as the next launch
// overwrites both.
void VulkanDevice::retire_completed() {
    auto& ctx = context();
    for (auto& slot : ctx.slots) {
        if (slot.retired || slot.serial > ctx.completed) continue;
        // Cleared again by submit(); without it, later passes would add the same time and fault
        // again.
        slot.retired = true;
        if (!slot.launched) continue;
        if (slot.timed) {
            std::array<std::uint64_t, 2> ticks{};
            // Slot 2 reads queries 4 and 5. No wait flag is given, so the answer may be eNotReady,
            // which only leaves this launch out of kernel_ns.
            const auto result = static_cast<vk::Result>(ctx.device.getDispatcher()->vkGetQueryPoolResults(
                *ctx.device, static_cast<VkQueryPool>(*ctx.timestamps),
                first_timestamp(static_cast<std::size_t>(&slot - ctx.slots.data())), 2, sizeof ticks, ticks.data(),
                sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT));
            if (result != vk::Result::eSuccess && result != vk::Result::eNotReady)
                throw_failed(info_.path, "vkGetQueryPoolResults", result);
            // Counters wrap at their valid bits.
            const std::uint64_t mask =
                timestamp_bits_ >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << timestamp_bits_) - 1;
            // Unsigned subtraction and the mask undo one wrap: with 36 valid bits, a start of 2^36
            // - 10 and an end of 5 give 15 ticks. All 64 bits have a case of their own because a
            // shift by 64 is undefined.
            if (result == vk::Result::eSuccess)
                ctx.kernel_ns += static_cast<double>((ticks[1] - ticks[0]) & mask) * timestamp_period_;
        }
        // On memory that is not coherent the host could otherwise read a stale status word.
        invalidate(slot.status, sizeof(std::uint32_t));
        auto& unfinished = *reinterpret_cast<std::uint32_t*>(slot.status.mapped);
        if ((unfinished & vulkan_kernel::kStatusUnfinished) == 0) continue;
        // Copies what the report needs, since the slot may be reused before anyone asks for the
        // fault.
        ctx.faults.push_back(Fault{
            slot.serial, slot.output,
            "Vulkan device \"" + info_.path + "\": kernel " + slot.kernel_name +
                " stopped before it had finished (the driver ended its loop early; llvmpipe ends a shader's loops "
                "after 65,535 iterations in all), so its results are void."});
    }
}

// Throws the oldest fault of a launch that had no host region as output; faults with one stay in
// the list. Each call reports at most one.
void VulkanDevice::report_faults_without_output() {
    if (!context_) return;
    auto& faults = context_->faults;
    const auto fault = std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return !f.output; });
    if (fault == faults.end()) return;
    // Moved out first because erase destroys the element, and erased before the throw so that the
    // fault is reported once.
    const std::string message = std::move(fault->message);
    faults.erase(fault);
    throw runtime_exception(message, kUnspecifiedFailure);
}

}  // namespace pelkar::detail::vulkan
