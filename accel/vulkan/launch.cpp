// Kernel launches, and the host memory they write coming home.
#include <algorithm>
#include <array>
#include <cstring>

#include "device_entry.hpp"

namespace pelkar::detail::vulkan {

// For staged host memory record_launch passes offset 0 and the view's own size as the buffer size,
// so only an empty view or one above maxStorageBufferRange can fail there.
void VulkanDevice::check_binding(std::size_t offset_bytes, std::size_t size_bytes, std::size_t buffer_bytes,
                                 int binding) const {
    // The runtime places every range; these are the device's own rules, which
    // a driver need not check before it reads the wrong memory.
    if (offset_bytes % info_.limits.minStorageBufferOffsetAlignment != 0)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": binding " + std::to_string(binding) +
                                    " starts at byte " + std::to_string(offset_bytes) +
                                    ", not a multiple of its minStorageBufferOffsetAlignment of " +
                                    std::to_string(info_.limits.minStorageBufferOffsetAlignment) + ".",
                                kInvalidArgument);
    // The offset is compared first so that the subtraction cannot wrap, as offset plus size could.
    // With a buffer of 1024 bytes, 512 bytes at offset 768 fail because 512 exceeds the remaining
    // 256.
    if (size_bytes == 0 || offset_bytes > buffer_bytes || size_bytes > buffer_bytes - offset_bytes)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": binding " + std::to_string(binding) + " of " +
                                    size_text(size_bytes) + " at byte " + std::to_string(offset_bytes) +
                                    " does not lie inside its buffer of " + size_text(buffer_bytes) + ".",
                                kInvalidArgument);
    if (size_bytes > info_.limits.maxStorageBufferRange)
        throw runtime_exception("Vulkan device \"" + info_.path + "\": binding " + std::to_string(binding) + " of " +
                                    size_text(size_bytes) + " exceeds its maxStorageBufferRange of " +
                                    size_text(info_.limits.maxStorageBufferRange) + ".",
                                kInvalidArgument);
}

// Checks the request, stages host memory, records one dispatch and returns the serial of its
// submission. The request checks come before begin_submission, so a rejected request takes no
// slot.
std::uint64_t VulkanDevice::record_launch(const LaunchRequest& request) {
    auto& ctx = context();
    const auto& kernel_pipeline = pipeline(request.kernel);
    // The smaller of the interface's 128 bytes and the device's own limit holds. Vulkan takes push
    // constants in multiples of 4 bytes, so 12 bytes pass and 10 are refused.
    const std::uint32_t param_limit = std::min(kMaxParamBytes, info_.limits.maxPushConstantsSize);
    if (request.params.size() > param_limit || request.params.size() % 4 != 0)
        throw runtime_exception(
            "Vulkan device \"" + info_.path + "\": a parameter block of " + std::to_string(request.params.size()) +
                " bytes is not a whole number of 32-bit words up to " + std::to_string(param_limit) + " bytes.",
            kInvalidArgument);
    // Tiles are dispatched along x alone, so only the first of the three workgroup limits matters.
    if (request.tile_count > info_.limits.maxComputeWorkGroupCount[0])
        throw runtime_exception("Vulkan device \"" + info_.path + "\": " + std::to_string(request.tile_count) +
                                    " tiles exceed its maxComputeWorkGroupCount of " +
                                    std::to_string(info_.limits.maxComputeWorkGroupCount[0]) + ".",
                                kInvalidArgument);

    std::array<vk::DescriptorBufferInfo, kBindingCount> bound;
    std::array<VulkanBuffer*, 2> buffers{};
    std::array<Staging*, 2> staged{};
    for (int i = 0; i < 2; ++i) {
        const Binding& binding = request.bindings[i];
        if (binding.buffer) {
            // The downcast is unchecked: the buffer must be one that this back end made.
            buffers[i] = static_cast<VulkanBuffer*>(binding.buffer);
            check_binding(binding.offset_bytes, binding.size_bytes, buffers[i]->size_bytes(), i);
            bound[i] = vk::DescriptorBufferInfo(buffers[i]->handle(), binding.offset_bytes, binding.size_bytes);
            continue;
        }
        // Only the bound view of host memory is staged, so that a view of a
        // region larger than one binding still binds.
        HostRegion& region = *binding.host;
        // Staging is bound from its start, so the view's offset in host memory need not meet the
        // device's alignment.
        check_binding(0, binding.size_bytes, binding.size_bytes, i);
        const Binding& other = request.bindings[1 - i];
        // When both bindings name one view, the kernel works in place and has to see its own
        // writes through either binding, so they share one staging buffer.
        const bool same_view = other.host == binding.host && other.offset_bytes == binding.offset_bytes &&
                               other.size_bytes == binding.size_bytes;
        if (i == 1 && same_view) {
            staged[1] = staged[0];  // uploaded already
        } else {
            // Memory that comes back to the host is read-back memory.
            const bool comes_back = i == 1 || same_view;
            staged[i] = &acquire_staging(binding.size_bytes, comes_back ? MemoryUse::download : MemoryUse::upload);
            // A write-only region is not uploaded, so the kernel must not count on what binding 1
            // or 0 holds at the start.
            if (!region.write_only) {
                std::memcpy(staged[i]->mapped, region.base + binding.offset_bytes, binding.size_bytes);
                flush(*staged[i], binding.size_bytes);
            }
        }
        bound[i] = vk::DescriptorBufferInfo(*staged[i]->buffer, 0, binding.size_bytes);
    }

    // The status word is cleared for each launch because a kernel only sets its bit: one left by
    // the slot's previous launch would void this one.
    Slot& slot = begin_submission();
    *reinterpret_cast<std::uint32_t*>(slot.status.mapped) = 0;
    flush(slot.status, sizeof(std::uint32_t));
    bound[2] = vk::DescriptorBufferInfo(*slot.status.buffer, 0, sizeof(std::uint32_t));
    std::array<vk::WriteDescriptorSet, kBindingCount> writes;
    // The index is also the shader's binding number, so the order in `bound` has to match the
    // layout header: 0, 1, then status at 2.
    for (std::uint32_t i = 0; i < kBindingCount; ++i)
        writes[i] = vk::WriteDescriptorSet(*slot.descriptors, i, 0, vk::DescriptorType::eStorageBuffer, {}, bound[i]);
    // This has to precede bindDescriptorSets: changing an ordinary descriptor set after it is
    // bound invalidates the command buffer.
    ctx.device.updateDescriptorSets(writes, {});
    slot.launched = true;
    slot.kernel_name = request.kernel.name;
    slot.output = request.bindings[1].host;
    const auto& commands = slot.commands;
    commands.bindPipeline(vk::PipelineBindPoint::eCompute, *kernel_pipeline);
    commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *ctx.pipeline_layout, 0, *slot.descriptors, {});
    if (!request.params.empty())
        commands.pushConstants<std::byte>(
            *ctx.pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
            vk::ArrayProxy<const std::byte>(static_cast<std::uint32_t>(request.params.size()), request.params.data()));
    // Each stamp is written once everything before it has passed the compute
    // stage: the first after earlier work, the second after this dispatch.
    const std::uint32_t stamp = first_timestamp(static_cast<std::size_t>(&slot - ctx.slots.data()));
    // Decided while recording, so a launch keeps its stamps even if the last timer stops before it
    // finishes.
    slot.timed = *ctx.timestamps && timers_ > 0;
    if (slot.timed) {
        // Vulkan requires a query to be reset before it is written again, and the slot's pair is
        // reused from launch to launch.
        commands.resetQueryPool(*ctx.timestamps, stamp, 2);
        commands.writeTimestamp(vk::PipelineStageFlagBits::eComputeShader, *ctx.timestamps, stamp);
    }
    commands.dispatch(request.tile_count, 1, 1);
    if (slot.timed) commands.writeTimestamp(vk::PipelineStageFlagBits::eComputeShader, *ctx.timestamps, stamp + 1);
    const auto submitted = submit(slot);

    // Set only after submit has returned, so nothing is left waiting for a serial that was not
    // submitted.
    for (auto* buffer : buffers)
        if (buffer) buffer->last_use = submitted;
    for (auto* staging : staged)
        if (staging) staging->busy_until = submitted;
    // Only binding 1 is copied home. The owner ties the staging buffer to its region until
    // synchronize, forget or a failed launch releases it, and the offset and size say where the
    // bytes belong.
    if (const Binding& output = request.bindings[1]; output.host) {
        staged[1]->owner = output.host;
        staged[1]->region_offset = output.offset_bytes;
        staged[1]->region_bytes = output.size_bytes;
    }
    return submitted;
}

void VulkanDevice::launch(const LaunchRequest& request) {
    entry(
        FaultReport::before, [&] { return record_launch(request); },
        [&](std::uint64_t serial) {
            // The launch fails, so nobody will synchronise its output: drop it.
            wait_quietly(serial);
            // The wait comes first because the device may still be writing to this staging buffer,
            // which must not be released for other use until then.
            if (request.bindings[1].host)
                if (auto* staging = staging_of(*request.bindings[1].host)) staging->owner = nullptr;
            // Matched by serial, not by region, since a launch whose output is a device buffer has
            // faults to drop too.
            std::erase_if(context_->faults, [&](const Fault& fault) { return fault.serial == serial; });
        });
}

// Brings a launch's writes back to host memory, or throws the launch's fault instead. A region
// with no staging buffer has nothing to fetch.
void VulkanDevice::synchronize(HostRegion& region) {
    entry(FaultReport::none, [&] {
        Staging* staging = staging_of(region);
        if (!staging) return;
        // Released whatever happens: the region has its writes or never will.
        struct Release {
            Staging* staging;
            ~Release() { staging->owner = nullptr; }
        } release{staging};
        // A fault shows only once the launch has finished, so the search below must follow this
        // wait.
        wait(staging->busy_until);
        auto& faults = context_->faults;
        if (const auto fault =
                std::find_if(faults.begin(), faults.end(), [&](const Fault& f) { return f.output == &region; });
            fault != faults.end()) {
            // The message is moved out before erase destroys the fault. Throwing here skips the
            // copy, so partial results do not reach the region.
            const std::string message = std::move(fault->message);
            faults.erase(fault);
            throw runtime_exception(message, kUnspecifiedFailure);
        }
        // In memory that is not host-coherent, the device's writes become visible to the host only
        // through an invalidate, made after the wait and before the copy.
        invalidate(*staging, staging->region_bytes);
        // Only the bound view is written: with offset 4096 and 1024 bytes, the region changes in
        // bytes 4096 to 5119.
        std::memcpy(region.base + staging->region_offset, staging->mapped, staging->region_bytes);
    });
}

// Queries and settings of what is counted; they make no Vulkan call.
std::optional<double> VulkanDevice::device_time_ms() {
    const std::lock_guard lock(mutex_);
    // No value means the device cannot time kernels, while 0.0 means no context exists yet; asking
    // does not open one. 2,500,000 ns give 2.5 ms.
    if (timestamp_bits_ == 0) return std::nullopt;
    return context_ ? context_->kernel_ns / 1e6 : 0.0;
}

// A count, so that timers may overlap: after two starts and one stop launches are still timed. A
// stop at zero is ignored.
void VulkanDevice::time_launches(bool start) noexcept {
    const std::lock_guard lock(mutex_);
    if (start)
        ++timers_;
    else if (timers_ > 0)
        --timers_;
}

// The one entry point without the entry guard: it must not throw, so it has
// nothing to report.
void VulkanDevice::forget(HostRegion& region) noexcept {
    const std::lock_guard lock(mutex_);
    Staging* staging = staging_of(region);
    if (!staging) return;
    // Waits even though the results are discarded, because the device may still be using the
    // staging buffer.
    wait_quietly(staging->busy_until);
    staging->owner = nullptr;
    // A fault left behind could be reported against a later region that happens to have the same
    // address.
    std::erase_if(context_->faults, [&](const Fault& fault) { return fault.output == &region; });
}

}  // namespace pelkar::detail::vulkan
