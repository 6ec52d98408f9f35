/*
 * Keeps, per VkDeviceMemory, which pipeline stages have written it and which barriers have covered
 * those writes. While a command buffer is recorded, its binds, barriers, copies and dispatches
 * build up a Recording; at a submission hazard() checks the batch against unordered_ and
 * submitted() folds it in and queues a Pending entry. When the host sees a fence, completed()
 * moves the entries up to it into hidden_ and takes off what their closing barriers showed.
 * hazard() and submitted() must walk a batch in the same order, and what a barrier does depends on
 * whether work was recorded before it.
 */
#include "ordering.hpp"

#include <algorithm>

namespace pelkar_profile_layer {
namespace {

// The writes whose stage and access a barrier's first half names.
Writers covered(VkPipelineStageFlags stages, VkAccessFlags access) {
    // Stage and access must both match: TRANSFER with TRANSFER_WRITE gives 2, ALL_COMMANDS with
    // MEMORY_WRITE gives 3, and TRANSFER with SHADER_WRITE gives 0.
    const bool all = stages & VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    const bool any_write = access & VK_ACCESS_MEMORY_WRITE_BIT;
    Writers writers = 0;
    if ((all || stages & VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT) && (any_write || access & VK_ACCESS_SHADER_WRITE_BIT))
        writers |= kShaderWriter;
    if ((all || stages & VK_PIPELINE_STAGE_TRANSFER_BIT) && (any_write || access & VK_ACCESS_TRANSFER_WRITE_BIT))
        writers |= kTransferWriter;
    return writers;
}

// Takes `writers` off every entry; the memory whose last writers they were.
using WrittenMemory = std::unordered_map<VkDeviceMemory, Writers>;
std::vector<VkDeviceMemory> clear_writers(WrittenMemory& written, Writers writers) {
    std::vector<VkDeviceMemory> cleared;
    if (!writers) return cleared;
    for (auto entry = written.begin(); entry != written.end();) {
        // Taking 2 off an entry of 3 leaves 1, so the entry stays; taking 2 off an entry of 2
        // leaves 0, so its memory is reported and erased. erase() already returns the next entry,
        // hence no increment on that path.
        if ((entry->second &= ~writers) != 0) {
            ++entry;
            continue;
        }
        cleared.push_back(entry->first);
        entry = written.erase(entry);
    }
    return cleared;
}

std::string writer_names(Writers writers) {
    std::string names;
    if (writers & kShaderWriter) names = "shader";
    if (writers & kTransferWriter) names += names.empty() ? "transfer" : " and transfer";
    return names;
}

}  // namespace

void SubmissionOrder::forget_memory(VkDeviceMemory memory) {
    // A later allocation may get the same handle value, so no old writes may stay behind under it.
    unordered_.erase(memory);
    hidden_.erase(memory);
    for (Pending& pending : pending_) pending.written.erase(memory);
    for (auto& [commands, recording] : recordings_) {
        recording.written.erase(memory);
        recording.read.erase(memory);
    }
}

void SubmissionOrder::write_descriptor(VkDescriptorSet set, std::uint32_t binding, std::uint32_t element,
                                       VkBuffer buffer) {
    // The binding takes the upper 32 bits: binding 1, element 2 becomes 0x100000002. Writing the
    // same slot again replaces its buffer.
    descriptors_[set][std::uint64_t{binding} << 32 | element] = buffer;
}

void SubmissionOrder::bind_sets(VkCommandBuffer commands, std::uint32_t first, std::uint32_t count,
                                const VkDescriptorSet* sets) {
    Recording& recording = recordings_[commands];
    // With first 2 and count 2, slots 2 and 3 are replaced and the others stay bound.
    for (std::uint32_t i = 0; i < count; ++i) recording.sets[first + i] = sets[i];
}

void SubmissionOrder::barrier(VkCommandBuffer commands, VkPipelineStageFlags source_stages,
                              VkPipelineStageFlags target_stages, VkAccessFlags source_access,
                              VkAccessFlags target_access) {
    Recording& recording = recordings_[commands];
    const Writers writers = covered(source_stages, source_access);
    // Once a copy or dispatch is recorded, a barrier comes too late to order the whole recording
    // after earlier submissions.
    if (!recording.work) recording.leading |= writers;
    const bool to_host = (target_stages & (VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT)) &&
                         (target_access & (VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT));
    if (to_host) recording.closing |= writers;
}

void SubmissionOrder::touch(Recording& recording, VkBuffer buffer, Writers writer) {
    const auto found = buffer_memory_.find(buffer);
    // A buffer with no memory bound has nothing to follow.
    if (found == buffer_memory_.end()) return;
    if (writer)
        recording.written[found->second] |= writer;
    else
        recording.read.insert(found->second);
}

void SubmissionOrder::transfer(VkCommandBuffer commands, VkBuffer read, VkBuffer written) {
    Recording& recording = recordings_[commands];
    recording.work = true;
    recording.closing = 0;  // a barrier shows only what came before it
    if (read) touch(recording, read, 0);
    touch(recording, written, kTransferWriter);
}

void SubmissionOrder::dispatch(VkCommandBuffer commands) {
    Recording& recording = recordings_[commands];
    recording.work = true;
    recording.closing = 0;
    // Takes the descriptors as they stand while recording; a set with none written adds nothing.
    for (const auto& [index, set] : recording.sets) {
        const auto found = descriptors_.find(set);
        if (found == descriptors_.end()) continue;
        for (const auto& [slot, buffer] : found->second) touch(recording, buffer, kShaderWriter);
    }
}

std::string SubmissionOrder::hazard(std::span<const VkCommandBuffer> batch) const {
    // A copy, through which the batch is played in order: a later command buffer must also be
    // ordered after an earlier one of the same batch, yet unordered_ itself may change only in
    // submitted().
    auto unordered = unordered_;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto found = recordings_.find(batch[i]);
        if (found == recordings_.end()) continue;
        const Recording& recording = found->second;
        const auto unordered_writers = [&](VkDeviceMemory memory) -> Writers {
            const auto write = unordered.find(memory);
            // If 3 is left on the memory and the leading barriers cover 2, the shader writes (1)
            // are still missing.
            return write == unordered.end() ? 0 : write->second & ~recording.leading;
        };
        std::vector<VkDeviceMemory> touched(recording.read.begin(), recording.read.end());
        for (const auto& [memory, writers] : recording.written) touched.push_back(memory);
        for (VkDeviceMemory memory : touched)
            if (const Writers missing = unordered_writers(memory))
                return "command buffer " + std::to_string(i) + " touches memory that an earlier submission's " +
                       writer_names(missing) +
                       " writes left unordered: no barrier before its first command orders it after them, so a GPU "
                       "may run it early or read stale caches";
        // The leading barriers come off before this recording's own writes go on, as those stay
        // unordered for whatever follows.
        clear_writers(unordered, recording.leading);
        for (const auto& [memory, writers] : recording.written) unordered[memory] |= writers;
    }
    return {};
}

std::unordered_set<VkDeviceMemory> SubmissionOrder::touched(std::span<const VkCommandBuffer> batch) const {
    std::unordered_set<VkDeviceMemory> memory;
    for (VkCommandBuffer commands : batch) {
        const auto found = recordings_.find(commands);
        if (found == recordings_.end()) continue;
        memory.insert(found->second.read.begin(), found->second.read.end());
        for (const auto& [written, writers] : found->second.written) memory.insert(written);
    }
    return memory;
}

void SubmissionOrder::submitted(std::span<const VkCommandBuffer> batch, VkFence fence) {
    Pending pending{fence, 0, {}};
    for (VkCommandBuffer commands : batch) {
        const auto found = recordings_.find(commands);
        if (found == recordings_.end()) continue;
        const Recording& recording = found->second;
        clear_writers(unordered_, recording.leading);
        for (const auto& [memory, writers] : recording.written) {
            unordered_[memory] |= writers;
            pending.written[memory] |= writers;
        }
        // A later command buffer's barrier to the host shows the earlier ones' writes too.
        pending.closing = recording.work ? recording.closing : pending.closing | recording.closing;
    }
    // Queued even if nothing was written, so that completed() can find the fence.
    pending_.push_back(std::move(pending));
}

std::vector<VkDeviceMemory> SubmissionOrder::completed(VkFence fence) {
    // One queue: a submission completes after all that were submitted before it.
    auto end = pending_.end();
    if (fence) {
        const auto found = std::find_if(pending_.begin(), pending_.end(),
                                        [&](const Pending& pending) { return pending.fence == fence; });
        // A fence that is not pending, such as one retired by an earlier call, shows nothing new.
        if (found == pending_.end()) return {};
        end = found + 1;
    }
    std::vector<VkDeviceMemory> shown;
    for (auto pending = pending_.begin(); pending != end; ++pending) {
        // An entry's writes go in before its closing barriers are applied, because those barriers
        // follow them; they clear what earlier entries left hidden as well.
        for (const auto& [memory, writers] : pending->written) hidden_[memory] |= writers;
        const auto cleared = clear_writers(hidden_, pending->closing);
        shown.insert(shown.end(), cleared.begin(), cleared.end());
    }
    pending_.erase(pending_.begin(), end);
    // Two entries can clear the same memory; the caller gets its handle once.
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    return shown;
}

}  // namespace pelkar_profile_layer
