#pragma once
// What a real GPU needs that lavapipe does not: lavapipe runs submissions in
// order and its writes are seen by everyone at once, but a GPU's caches show
// device writes to the host only after a barrier to host reads, and to a
// later submission only after a barrier that orders it after the earlier one.
// This model follows each command buffer's barriers and the memory that its
// copies and dispatches touch, so that the layer can hide writes that a real
// device would not yet show, and report a submission that reads or writes
// memory an earlier one wrote without a barrier in between.
//
// Memory is followed at the grain of a VkDeviceMemory: a dispatch touches all
// the memory bound to its descriptor sets, as a write.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelkar_profile_layer {

// Who wrote memory, as a pipeline stage: a barrier must name it.
using Writers = std::uint32_t;
inline constexpr Writers kShaderWriter = 1;
inline constexpr Writers kTransferWriter = 2;

class SubmissionOrder {
public:
    void bind_buffer(VkBuffer buffer, VkDeviceMemory memory) { buffer_memory_[buffer] = memory; }
    void forget_buffer(VkBuffer buffer) { buffer_memory_.erase(buffer); }
    void forget_memory(VkDeviceMemory memory);
    void write_descriptor(VkDescriptorSet set, std::uint32_t binding, std::uint32_t element, VkBuffer buffer);

    // Recording.
    void begin(VkCommandBuffer commands) { recordings_[commands] = {}; }
    void forget_commands(VkCommandBuffer commands) { recordings_.erase(commands); }
    void bind_sets(VkCommandBuffer commands, std::uint32_t first, std::uint32_t count, const VkDescriptorSet* sets);
    void barrier(VkCommandBuffer commands, VkPipelineStageFlags source_stages, VkPipelineStageFlags target_stages,
                 VkAccessFlags source_access, VkAccessFlags target_access);
    void transfer(VkCommandBuffer commands, VkBuffer read, VkBuffer written);
    void dispatch(VkCommandBuffer commands);

    // A submission of `batch`: a line saying what it touches unordered, or an
    // empty text, after which submitted() must follow.
    std::string hazard(std::span<const VkCommandBuffer> batch) const;
    // The memory that the batch reads or writes: host writes to it must reach
    // the device now.
    std::unordered_set<VkDeviceMemory> touched(std::span<const VkCommandBuffer> batch) const;
    void submitted(std::span<const VkCommandBuffer> batch, VkFence fence);

    // The host saw `fence` (or, with a null fence, everything) complete: the
    // memory whose device writes the host may see from now on.
    std::vector<VkDeviceMemory> completed(VkFence fence);
    // False while the device's last writes to `memory` are not yet shown to
    // the host (no barrier to host reads has followed them).
    bool shown_to_host(VkDeviceMemory memory) const { return !hidden_.contains(memory); }

private:
    struct Recording {
        bool work = false;
        Writers leading = 0;  // writes that a barrier before any work orders this one after
        Writers closing = 0;  // writes that a barrier after the last work shows to the host
        std::unordered_map<VkDeviceMemory, Writers> written;
        std::unordered_set<VkDeviceMemory> read;
        std::unordered_map<std::uint32_t, VkDescriptorSet> sets;
    };
    struct Pending {
        VkFence fence;
        Writers closing;
        std::unordered_map<VkDeviceMemory, Writers> written;
    };

    void touch(Recording& recording, VkBuffer buffer, Writers writer);

    std::unordered_map<VkBuffer, VkDeviceMemory> buffer_memory_;
    std::unordered_map<VkDescriptorSet, std::unordered_map<std::uint64_t, VkBuffer>> descriptors_;
    std::unordered_map<VkCommandBuffer, Recording> recordings_;
    // Writes of earlier submissions that no later barrier has ordered yet.
    std::unordered_map<VkDeviceMemory, Writers> unordered_;
    std::vector<Pending> pending_;  // in submission order
    // Writes that completed with no barrier to host reads after them.
    std::unordered_map<VkDeviceMemory, Writers> hidden_;
};

}  // namespace pelkar_profile_layer
