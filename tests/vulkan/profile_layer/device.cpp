// The layer's device-level functions: memory types mapped onto the real one,
// non-coherent memory made truly non-coherent, the profile's limits enforced
// where a call can refuse, and the injected faults.

#include "layer.hpp"
#include "ordering.hpp"
#include "shader_features.hpp"
#include "spirv_shape.hpp"
#include "subgroups.hpp"
#include "timestamps.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelkar_profile_layer {
namespace {

// Tables of names, laid out by hand: clang-format 14 cannot settle on one
// layout of these lines.
// clang-format off
#define PELKAR_DEVICE_FUNCTIONS(X)                                                              \
    X(DestroyDevice) X(AllocateMemory) X(FreeMemory) X(MapMemory) X(UnmapMemory)                \
    X(FlushMappedMemoryRanges) X(InvalidateMappedMemoryRanges) X(CreateBuffer) X(DestroyBuffer) \
    X(GetBufferMemoryRequirements) X(GetImageMemoryRequirements) X(UpdateDescriptorSets)        \
    X(CreateShaderModule) X(DestroyShaderModule) X(CreateComputePipelines) X(QueueSubmit)       \
    X(WaitForFences) X(GetFenceStatus) X(ResetFences) X(DestroyFence) X(QueueWaitIdle)          \
    X(DeviceWaitIdle) PELKAR_ORDERING_FUNCTIONS(X)
// What the model of submission order and host visibility follows.
#define PELKAR_ORDERING_FUNCTIONS(X)                                                            \
    X(BindBufferMemory) X(BeginCommandBuffer) X(FreeCommandBuffers) X(CmdBindDescriptorSets)     \
    X(CmdPipelineBarrier) X(CmdCopyBuffer) X(CmdFillBuffer) X(CmdUpdateBuffer) X(CmdDispatch)   \
    X(CreateQueryPool) X(DestroyQueryPool) X(GetQueryPoolResults)
// Core in Vulkan 1.1 or 1.3, or else from an extension under another name.
#define PELKAR_DEVICE_FUNCTIONS_WITH_ALIAS(X)                                     \
    X(GetBufferMemoryRequirements2, KHR) X(GetImageMemoryRequirements2, KHR)      \
    X(GetDeviceBufferMemoryRequirements, KHR) X(GetDeviceImageMemoryRequirements, KHR) \
    X(QueueSubmit2, KHR) X(BindBufferMemory2, KHR)
// clang-format on

struct DeviceTable {
// The lists of names expand three times: here into members, in intercepts() into table entries and
// in CreateDevice into fetches. A name added to a list therefore also needs a function of that
// name in this file, or intercepts() does not compile.
#define PELKAR_MEMBER(name) PFN_vk##name name = nullptr;
#define PELKAR_MEMBER_WITH_ALIAS(name, suffix) PFN_vk##name name = nullptr;
    // A member stays null when the device below has no such function. GetDeviceProcAddr asks the
    // layer below for a name before it hands out the intercept, so an application that goes
    // through it gets no intercept whose real function is missing.
    PELKAR_DEVICE_FUNCTIONS(PELKAR_MEMBER)
    PELKAR_DEVICE_FUNCTIONS_WITH_ALIAS(PELKAR_MEMBER_WITH_ALIAS)
#undef PELKAR_MEMBER
#undef PELKAR_MEMBER_WITH_ALIAS
};

// Host memory of the layer's own, aligned like a real mapping.
struct AlignedBytes {
    // The memory comes from std::aligned_alloc, which has to be released with std::free; the
    // default deleter would call delete on it.
    struct Free {
        void operator()(std::byte* memory) const { std::free(memory); }
    };
    // Null when the allocation failed and after an unmap; the functions below take null to mean
    // that there is no shadow to work on.
    std::unique_ptr<std::byte, Free> bytes;

    static AlignedBytes make(std::size_t size, std::size_t alignment) {
        // std::aligned_alloc wants a size that is a multiple of the alignment, so it is rounded
        // up: 100 bytes at alignment 64 give (100 + 63) / 64 * 64 = 128.
        const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
        return {std::unique_ptr<std::byte, Free>(static_cast<std::byte*>(std::aligned_alloc(alignment, rounded)))};
    }
};

// One allocation made under a profile. AllocateMemory creates the record, MapMemory fills the
// mapping and its shadow, UnmapMemory drops the shadow and FreeMemory erases the record.
// DeviceData::mutex guards it throughout.
struct MemoryRecord {
    // An index into the profile's memory types, not the real device's; view.real_type translates
    // it for the driver, and FreeMemory uses it to find the heap to credit.
    std::uint32_t type;  // reported
    // The size the application asked for, which is also what was charged to the heap, so freeing
    // gives back the same amount. It is where a mapping of VK_WHOLE_SIZE ends.
    VkDeviceSize size;
    bool mapped = false;
    // The mapped range is [map_offset, map_end), both counted from the start of the allocation, as
    // are the offsets in flush and invalidate ranges.
    VkDeviceSize map_offset = 0;
    VkDeviceSize map_end = 0;
    std::byte* real = nullptr;  // the real mapping, at map_offset
    // Taken from the profile's memory type, so it says what the application was told, whatever the
    // real type offers.
    bool coherent = false;
    // What the application sees, from shadow_offset on, and the bytes as they
    // were when last synchronised with the device: on non-coherent types at
    // flushes and invalidations; on coherent ones at each submission that
    // touches the memory and when a barrier to host reads shows the device's
    // writes.
    VkDeviceSize shadow_offset = 0;
    AlignedBytes shadow;
    // Has the same length and starting offset as the shadow, so one index fits both. A byte that
    // differs between the two is one the host has written since the last synchronisation.
    std::vector<std::byte> synced;
};

// The state of one VkDevice, put in the registry by CreateDevice and removed by DestroyDevice. The
// hooks use it through a plain pointer without holding the registry's lock, which relies on
// Vulkan's rule that no other call may use a device while it is being destroyed.
struct DeviceData {
    VkDevice handle;
    PFN_vkGetDeviceProcAddr next_get_device_proc_addr;
    DeviceTable next;
    // Empty when the physical device carries no profile. Limits, shadows and hazard checks are
    // then off and the calls go to the driver, but injected faults still fire.
    std::optional<ProfileView> view;

    // Set by lose() and not reset afterwards: submissions and fence waits then answer
    // VK_ERROR_DEVICE_LOST without reaching the driver. It is atomic because the hooks read it
    // without the mutex.
    std::atomic<bool> lost{false};
    // Set by a descriptor that breaks a limit: vkUpdateDescriptorSets cannot
    // fail, so every later submission does.
    std::atomic<bool> refused{false};

    std::mutex mutex;  // guards the members below
    std::unordered_map<VkDeviceMemory, MemoryRecord> memory;
    // Bytes taken per heap of the profile. AllocateMemory lets no entry grow past its heap's size,
    // which keeps its subtraction of the two from wrapping.
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> heap_used{};
    // Kept to work out what VK_WHOLE_SIZE means when a descriptor is written.
    std::unordered_map<VkBuffer, VkDeviceSize> buffer_sizes;
    // The SPIR-V of live modules. It is kept until pipeline creation because the entry point and
    // the specialization values, which the checks need, are known only then.
    std::unordered_map<VkShaderModule, std::vector<std::uint32_t>> modules;
    // Fences of submissions that may still run: what a lost device waits for
    // before it stops passing work on, so that the application may free what
    // it likes afterwards as on a really lost device.
    std::unordered_set<VkFence> pending_fences;
    // The recording hooks feed it with commands, barriers and bindings. submit() asks it for
    // hazards and for the memory a batch touches, and completed fences ask it which memory the
    // host may now see.
    SubmissionOrder order;
    // Other kinds of query pool are not noted, so that GetQueryPoolResults leaves their values
    // unscaled.
    std::unordered_set<VkQueryPool> timestamp_pools;
    std::optional<std::uint64_t> fixed_ticks;  // PELKAR_DEVICE_PROFILE_TICKS
};

// Guards the map and not the DeviceData in it. The unique_ptr keeps each object at its address
// when the map grows, so a pointer from find_device stays good until DestroyDevice erases the
// entry.
std::mutex registry_mutex;
std::unordered_map<void*, std::unique_ptr<DeviceData>> devices;

// Queues and command buffers carry the same loader dispatch pointer as the device they belong to,
// so the one key finds the device from any of the three. The result is null for a device that is
// not registered.
DeviceData* find_device(const void* dispatchable) {
    const std::lock_guard lock(registry_mutex);
    const auto found = devices.find(dispatch_key(dispatchable));
    return found == devices.end() ? nullptr : found->second.get();
}

// The result is printed with %s, so a profile's key has to be null-terminated, as a string literal
// is; a string_view alone does not promise that.
const char* key_text(const ProfileView& view) { return view.profile->key.data(); }

// --- Device loss -------------------------------------------------------------

// Lets what was already submitted finish, then passes no more work on.
void lose(DeviceData& device, VkQueue queue) {
    // Set before the waiting starts, so that submissions which arrive meanwhile are turned away
    // and do not add to the work being waited for.
    device.lost = true;
    // vkWaitForFences hands no queue over, so on that path the noted fences below are all there is
    // to wait for.
    if (queue) device.next.QueueWaitIdle(queue);
    std::vector<VkFence> fences;
    {
        // The fences are copied under the lock and waited for without it, as the wait has no time
        // limit and other hooks need the mutex in the meantime.
        const std::lock_guard lock(device.mutex);
        fences.assign(device.pending_fences.begin(), device.pending_fences.end());
    }
    // Vulkan does not allow vkWaitForFences with a count of zero.
    if (!fences.empty())
        device.next.WaitForFences(device.handle, static_cast<std::uint32_t>(fences.size()), fences.data(), VK_TRUE,
                                  std::numeric_limits<std::uint64_t>::max());
}

// Called after the driver has accepted a submission, never before: a fence that nothing will
// signal would make lose() wait forever. A fence that has signalled may stay in the set until it
// is reset or destroyed, as waiting for it returns at once.
void note_submitted(DeviceData& device, VkFence fence) {
    if (!fence) return;
    const std::lock_guard lock(device.mutex);
    device.pending_fences.insert(fence);
}

// Both functions expect the caller to hold device.mutex; they do not take it themselves.
void write_back_host_writes(MemoryRecord& record);
void show_device_writes(DeviceData& device, const std::vector<VkDeviceMemory>& shown);

// One body for vkQueueSubmit and vkQueueSubmit2. `submit_nothing` signals
// the fence with an empty batch.
template <typename SubmitWork, typename SubmitNothing>
VkResult submit(DeviceData& device, VkQueue queue, VkFence fence, std::span<const VkCommandBuffer> batch,
                SubmitWork&& submit_work, SubmitNothing&& submit_nothing) {
    // Comes before the fault plan is consulted, so a device already lost keeps answering that it
    // is lost, whatever the plan says.
    if (device.lost) return VK_ERROR_DEVICE_LOST;
    if (fault_fires(Call::submit)) {
        // Runs before the mutex is taken below, because lose() locks it itself and a std::mutex
        // cannot be locked twice by one thread.
        lose(device, queue);
        return fault_result(Call::submit);
    }
    // A unique_lock, since it has to be released by hand before the driver is called. The hazard
    // check and the recording of the batch share one hold, so no other thread's submission can
    // come between them.
    std::unique_lock lock(device.mutex);
    std::string hazard;
    // A refused device fails its submissions anyway, so no hazard is looked for or reported on it.
    if (device.view && !device.refused) hazard = device.order.hazard(batch);
    if (!hazard.empty())
        report("vkQueueSubmit: %s; this submission fails with VK_ERROR_VALIDATION_FAILED_EXT (profile \"%s\")",
               hazard.c_str(), key_text(*device.view));
    if (device.refused || !hazard.empty()) {
        // The fence still signals, so that a wait on it cannot hang.
        device.order.submitted({}, fence);
        // note_submitted() locks the mutex again, so it has to be free by then.
        lock.unlock();
        // The fence counts as pending only if the empty batch was accepted; otherwise nothing
        // would signal it and lose() would hang on it.
        if (submit_nothing() == VK_SUCCESS) note_submitted(device, fence);
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    if (device.view) {
        // A submission makes the host's earlier writes to coherent memory visible to its commands.
        for (VkDeviceMemory memory : device.order.touched(batch)) {
            // Memory that was allocated unmapped and never mapped passes through here harmlessly:
            // write_back_host_writes() returns at once when there is no shadow. Non-coherent
            // memory is left out, as its changes have to wait for a flush.
            const auto found = device.memory.find(memory);
            if (found != device.memory.end() && found->second.coherent) write_back_host_writes(found->second);
        }
    }
    device.order.submitted(batch, fence);
    lock.unlock();
    // The driver runs without the mutex, so a slow submission does not hold up other hooks. The
    // host's bytes were copied to the real memory above; copied any later, the commands could read
    // the old ones.
    const VkResult result = submit_work();
    if (result == VK_SUCCESS) note_submitted(device, fence);
    return result;
}

// The host saw `fence` complete (null: everything that was submitted).
void note_completed(DeviceData& device, VkFence fence) {
    // Without a profile there are no shadows to bring up to date.
    if (!device.view) return;
    const std::lock_guard lock(device.mutex);
    // The model returns the memory whose device writes the host may now see. A completed fence
    // alone does not bring those writes into the shadows; what the model leaves out stays hidden.
    show_device_writes(device, device.order.completed(fence));
}

// --- Device creation ---------------------------------------------------------

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    // Vulkan allows a null device here, and dispatch_key() would have to read through it.
    if (!device) return;
    void* const key = dispatch_key(device);  // the device's memory is gone once it is destroyed
    DeviceData* data = find_device(device);
    if (!data) return;
    // The record is still needed for the real function, so it is erased afterwards, through the
    // key saved above. The registry is not locked during the driver's call.
    data->next.DestroyDevice(device, allocator);
    const std::lock_guard lock(registry_mutex);
    devices.erase(key);
}

// --- Memory ------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkDeviceMemory* memory) {
    DeviceData* data = find_device(device);
    // Asked before the profile is looked at, so that faults also work on devices without one.
    if (fault_fires(Call::allocate)) return fault_result(Call::allocate);
    if (!data->view) return data->next.AllocateMemory(device, info, allocator, memory);
    const ProfileView& view = *data->view;

    const std::uint32_t type = info->memoryTypeIndex;
    // Checked first because the index is used on the profile's types and on real_type further
    // down.
    if (type >= view.memory.memoryTypeCount) {
        report("vkAllocateMemory: memory type %u does not exist; the profile \"%s\" has %u", type, key_text(view),
               view.memory.memoryTypeCount);
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    if (info->allocationSize > view.max_allocation) {
        report("vkAllocateMemory: %" PRIu64 " bytes exceed maxMemoryAllocationSize %" PRIu64 " of the profile \"%s\"",
               static_cast<std::uint64_t>(info->allocationSize), static_cast<std::uint64_t>(view.max_allocation),
               key_text(view));
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const std::uint32_t heap = view.memory.memoryTypes[type].heapIndex;
    {
        const std::lock_guard lock(data->mutex);
        const VkDeviceSize heap_size = view.memory.memoryHeaps[heap].size;
        // Compares with what is left instead of adding, so a huge size cannot wrap round. With a
        // heap of 1000 bytes and 700 taken, 300 more fit and 301 do not.
        if (info->allocationSize > heap_size - data->heap_used[heap]) {
            report("vkAllocateMemory: %" PRIu64 " bytes do not fit in heap %u of the profile \"%s\": %" PRIu64
                   " of its %" PRIu64 " bytes are taken",
                   static_cast<std::uint64_t>(info->allocationSize), heap, key_text(view),
                   static_cast<std::uint64_t>(data->heap_used[heap]), static_cast<std::uint64_t>(heap_size));
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        data->heap_used[heap] += info->allocationSize;  // taken now, so that two threads cannot both fit
    }
    // The application's structure is const, so a copy carries the real type index. Its pNext chain
    // goes to the driver unchanged.
    VkMemoryAllocateInfo real = *info;
    real.memoryTypeIndex = view.real_type[type];
    const VkResult result = data->next.AllocateMemory(device, &real, allocator, memory);
    const std::lock_guard lock(data->mutex);
    if (result != VK_SUCCESS) {
        // Gives back what was taken before the call; without this each failed allocation would
        // shrink the heap for good.
        data->heap_used[heap] -= info->allocationSize;
        return result;
    }
    // FreeMemory erases the record, so a handle value that the driver uses again starts here from
    // a fresh one, unmapped and without a shadow.
    MemoryRecord& record = data->memory[*memory];
    record.type = type;
    record.size = info->allocationSize;
    return result;
}

VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* allocator) {
    DeviceData* data = find_device(device);
    if (memory && data->view) {
        // The bookkeeping goes before the driver's free. Once the memory is freed, the driver may
        // give the same handle to an allocation on another thread, and erasing afterwards would
        // remove that one's record.
        const std::lock_guard lock(data->mutex);
        const auto found = data->memory.find(memory);
        if (found != data->memory.end()) {
            // The record's type leads to the profile's heap that AllocateMemory charged, and its
            // size is the amount charged.
            data->heap_used[data->view->memory.memoryTypes[found->second.type].heapIndex] -= found->second.size;
            data->memory.erase(found);
        }
        data->order.forget_memory(memory);
    }
    data->next.FreeMemory(device, memory, allocator);
}

// The application receives a pointer into a shadow copy, not the real mapping. Its writes and the
// device's are therefore kept apart until a flush, an invalidation, a submission or a completed
// fence carries them across.
VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** mapped) {
    DeviceData* data = find_device(device);
    if (!data->view) return data->next.MapMemory(device, memory, offset, size, flags, mapped);
    const ProfileView& view = *data->view;
    const std::lock_guard lock(data->mutex);
    const auto found = data->memory.find(memory);
    if (found == data->memory.end()) return data->next.MapMemory(device, memory, offset, size, flags, mapped);
    MemoryRecord& record = found->second;
    // Judged by the profile's flags: the real type behind it may well be mappable, but the
    // application was told that this one is not.
    if (!view.has_flags(record.type, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        report("vkMapMemory: memory type %u of the profile \"%s\" is not host-visible", record.type, key_text(view));
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    void* real = nullptr;
    const VkResult result = data->next.MapMemory(device, memory, offset, size, flags, &real);
    if (result != VK_SUCCESS) return result;
    record.mapped = true;
    record.map_offset = offset;
    record.map_end = size == VK_WHOLE_SIZE ? record.size : offset + size;
    record.real = static_cast<std::byte*>(real);
    record.coherent = view.has_flags(record.type, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // The shadow starts as a copy: data the device writes later reaches it
    // only through vkInvalidateMappedMemoryRanges, or on coherent memory
    // through a barrier to host reads.
    const std::size_t alignment = std::max<std::size_t>(view.real_limits.minMemoryMapAlignment, 64);
    // Vulkan promises that the mapped pointer minus the offset is aligned to
    // minMemoryMapAlignment, so the shadow starts at the multiple at or below the offset. With
    // offset 100 and alignment 64 it starts at 64, and the application's pointer lies 36 bytes
    // into it.
    record.shadow_offset = offset / alignment * alignment;
    const std::size_t length = static_cast<std::size_t>(record.map_end - record.shadow_offset);
    record.shadow = AlignedBytes::make(length, alignment);
    if (!record.shadow.bytes) {
        // The application sees a failed call and will not unmap, so the real mapping is undone
        // here.
        data->next.UnmapMemory(device, memory);
        record.mapped = false;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::byte* shadow = record.shadow.bytes.get() + (offset - record.shadow_offset);
    // Copies the mapped range alone; the few bytes between shadow_offset and offset stand for
    // nothing that the application mapped.
    std::memcpy(shadow, real, static_cast<std::size_t>(record.map_end - offset));
    // Covers the whole shadow, with the bytes in front of the offset, so that both buffers are
    // indexed from shadow_offset. Being equal to the shadow, it marks everything as unchanged by
    // the host.
    record.synced.assign(record.shadow.bytes.get(), record.shadow.bytes.get() + length);
    *mapped = shadow;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL UnmapMemory(VkDevice device, VkDeviceMemory memory) {
    DeviceData* data = find_device(device);
    if (data->view) {
        // What was not flushed is lost, as from a cache that is never written back.
        const std::lock_guard lock(data->mutex);
        const auto found = data->memory.find(memory);
        if (found != data->memory.end()) {
            MemoryRecord& record = found->second;
            // Coherent memory needs no flush, so what the host wrote since the last submission
            // still has to arrive. It must be copied before the real unmap below, after which
            // record.real points nowhere.
            if (record.coherent && record.shadow.bytes) write_back_host_writes(record);
            record.mapped = false;
            // The record outlives the mapping, and a null shadow is how submissions, completed
            // fences and sync_ranges() see that there is nothing to copy.
            record.shadow.bytes.reset();
            record.synced.clear();
            // clear() keeps the storage, which is as large as the mapping was, so the vector is
            // also asked to give it back.
            record.synced.shrink_to_fit();
        }
    }
    data->next.UnmapMemory(device, memory);
}

enum class Sync { flush, invalidate };

// Checks the ranges as validation does, against the profile's atom size.
bool ranges_valid(const DeviceData& data, std::uint32_t count, const VkMappedMemoryRange* ranges,
                  const char* function) {
    // Needs a device with a profile and the mutex held by the caller, as it reads the view and the
    // memory records.
    const ProfileView& view = *data.view;
    const VkDeviceSize atom = view.limits.nonCoherentAtomSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        const VkMappedMemoryRange& range = ranges[i];
        const auto found = data.memory.find(range.memory);
        if (found == data.memory.end()) continue;
        const MemoryRecord& record = found->second;
        // VK_WHOLE_SIZE reaches to the end of the mapping, not of the allocation; sync_ranges()
        // works it out the same way.
        const VkDeviceSize end = range.size == VK_WHOLE_SIZE ? record.map_end : range.offset + range.size;
        const char* wrong = nullptr;
        // The first rule broken is the one reported. With an atom of 256 and an allocation of 1000
        // bytes mapped whole, offset 768 with size 232 passes, as it ends at 1000, while size 100
        // at the same offset fails.
        if (!record.mapped)
            wrong = "is of memory that is not mapped";
        else if (range.offset % atom != 0)
            wrong = "starts off a multiple of nonCoherentAtomSize";
        else if (range.size != VK_WHOLE_SIZE && range.size % atom != 0 && end != record.size)
            wrong = "has a size that is no multiple of nonCoherentAtomSize and ends before the allocation";
        else if (range.offset < record.map_offset || end > record.map_end)
            wrong = "reaches outside the mapped range";
        if (!wrong) continue;
        report("%s: range %u (offset %" PRIu64 ", size %" PRIu64 ") %s (nonCoherentAtomSize %" PRIu64
               " on the profile \"%s\")",
               function, i, static_cast<std::uint64_t>(range.offset), static_cast<std::uint64_t>(range.size), wrong,
               static_cast<std::uint64_t>(atom), key_text(view));
        // One bad range refuses the whole call. sync_ranges() checks before it copies, so none of
        // the good ranges has taken effect either.
        return false;
    }
    return true;
}

// A flush writes back whole atoms that the application changed, as a cache
// writes back dirty lines; an atom it left alone keeps what the device wrote.
void sync(MemoryRecord& record, VkDeviceSize offset, VkDeviceSize end, VkDeviceSize atom, Sync direction) {
    // The three pointers are rebased so that they take offsets within the allocation. With
    // shadow_offset 64, offset 100 lands on byte 36 of the shadow; the real mapping starts at
    // map_offset instead.
    std::byte* shadow = record.shadow.bytes.get() - record.shadow_offset;
    std::byte* synced = record.synced.data() - record.shadow_offset;
    std::byte* real = record.real - record.map_offset;
    if (direction == Sync::invalidate) {
        // The host's own changes in the range that were not flushed are overwritten, as an
        // invalidated cache line loses its contents. Updating synced as well keeps the device's
        // bytes from being taken for host writes later.
        std::memcpy(shadow + offset, real + offset, static_cast<std::size_t>(end - offset));
        std::memcpy(synced + offset, real + offset, static_cast<std::size_t>(end - offset));
        return;
    }
    for (VkDeviceSize at = offset; at < end; at += atom) {
        // The last atom may be short, when the range runs to the end of the allocation or of the
        // mapping.
        const auto length = static_cast<std::size_t>(std::min(atom, end - at));
        // With an atom of 64 and a flush of bytes 0 to 127, a change to byte 70 alone copies bytes
        // 64 to 127 and leaves 0 to 63 of the real memory as the device wrote them.
        if (std::memcmp(shadow + at, synced + at, length) == 0) continue;
        std::memcpy(real + at, shadow + at, length);
        std::memcpy(synced + at, shadow + at, length);
    }
}

// Coherent memory: what the host changed goes to the device, in blocks of a
// cache line.
void write_back_host_writes(MemoryRecord& record) {
    // Memory that is not mapped has no shadow and so nothing to write back.
    if (!record.shadow.bytes) return;
    constexpr VkDeviceSize kPage = 4096;
    const std::byte* shadow = record.shadow.bytes.get() - record.shadow_offset;
    const std::byte* synced = record.synced.data() - record.shadow_offset;
    // Comparing 4096 bytes at a time skips the untouched parts of a large mapping quickly; only a
    // page that differs is gone through in steps of 64. Pages are counted from map_offset and need
    // not match the system's own.
    for (VkDeviceSize page = record.map_offset; page < record.map_end; page += kPage) {
        const VkDeviceSize page_end = std::min(page + kPage, record.map_end);
        if (std::memcmp(shadow + page, synced + page, page_end - page) != 0)
            sync(record, page, page_end, 64, Sync::flush);
    }
}

// The device's writes to `shown` reach the host: on coherent memory, in each
// block that the host has not changed since (a write of its own goes to the
// device at the next submission); non-coherent memory needs an invalidation.
void show_device_writes(DeviceData& device, const std::vector<VkDeviceMemory>& shown) {
    // The same block size, counted from the same starting point, as in write_back_host_writes(),
    // so both functions agree on which bytes belong to the host.
    constexpr VkDeviceSize kBlock = 64;
    constexpr VkDeviceSize kPage = 4096;
    for (VkDeviceMemory memory : shown) {
        const auto found = device.memory.find(memory);
        // Passed over are memory freed in the meantime, memory that is not mapped and non-coherent
        // memory.
        if (found == device.memory.end() || !found->second.coherent || !found->second.shadow.bytes) continue;
        MemoryRecord& record = found->second;
        std::byte* shadow = record.shadow.bytes.get() - record.shadow_offset;
        std::byte* synced = record.synced.data() - record.shadow_offset;
        const std::byte* real = record.real - record.map_offset;
        for (VkDeviceSize page = record.map_offset; page < record.map_end; page += kPage) {
            const VkDeviceSize page_end = std::min(page + kPage, record.map_end);
            // Most pages the host left alone: take them whole.
            if (std::memcmp(shadow + page, synced + page, page_end - page) == 0) {
                std::memcpy(shadow + page, real + page, page_end - page);
                // Both copies take the device's bytes. If synced kept the old ones, the next
                // submission would take them for host writes and put them back over newer data
                // from the device.
                std::memcpy(synced + page, real + page, page_end - page);
                continue;
            }
            for (VkDeviceSize at = page; at < page_end; at += kBlock) {
                const auto length = static_cast<std::size_t>(std::min(kBlock, page_end - at));
                // The host's change wins the whole block: what the device wrote in the same 64
                // bytes does not show, and the next submission overwrites it with the host's
                // block.
                if (std::memcmp(shadow + at, synced + at, length) != 0) continue;
                std::memcpy(shadow + at, real + at, length);
                std::memcpy(synced + at, real + at, length);
            }
        }
    }
}

// One body for flush and invalidate, which differ in the direction of the copy and in the check
// against the model. The mutex is held from validation to the last copy, so a mapping cannot go
// away in between.
VkResult sync_ranges(VkDevice device, std::uint32_t count, const VkMappedMemoryRange* ranges, Sync direction) {
    DeviceData* data = find_device(device);
    const bool flush = direction == Sync::flush;
    if (!data->view)
        return (flush ? data->next.FlushMappedMemoryRanges : data->next.InvalidateMappedMemoryRanges)(device, count,
                                                                                                      ranges);
    const std::lock_guard lock(data->mutex);
    if (!ranges_valid(*data, count, ranges, flush ? "vkFlushMappedMemoryRanges" : "vkInvalidateMappedMemoryRanges"))
        return VK_ERROR_VALIDATION_FAILED_EXT;
    // The real memory is coherent: only the shadows need work.
    for (std::uint32_t i = 0; i < count; ++i) {
        // A range of memory that the layer has no record of is passed over, as in ranges_valid();
        // such memory was mapped directly by the driver.
        const auto found = data->memory.find(ranges[i].memory);
        if (found == data->memory.end() || !found->second.shadow.bytes) continue;
        MemoryRecord& record = found->second;
        const VkDeviceSize end = ranges[i].size == VK_WHOLE_SIZE ? record.map_end : ranges[i].offset + ranges[i].size;
        if (record.coherent) continue;  // nothing to do: its shadow follows submissions
        // Writes that no barrier to host reads has followed are still in the GPU's caches.
        if (direction == Sync::invalidate && !data->order.shown_to_host(ranges[i].memory)) continue;
        // Offsets were checked to be multiples of the atom size, so the steps that sync() takes
        // from here fall on the allocation's atoms.
        sync(record, ranges[i].offset, end, data->view->limits.nonCoherentAtomSize, direction);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL FlushMappedMemoryRanges(VkDevice device, std::uint32_t count,
                                                       const VkMappedMemoryRange* ranges) {
    return sync_ranges(device, count, ranges, Sync::flush);
}

VKAPI_ATTR VkResult VKAPI_CALL InvalidateMappedMemoryRanges(VkDevice device, std::uint32_t count,
                                                            const VkMappedMemoryRange* ranges) {
    return sync_ranges(device, count, ranges, Sync::invalidate);
}

// --- Resources and their memory requirements ---------------------------------

void translate(const DeviceData* data, VkMemoryRequirements& requirements) {
    // The driver answers in bits for its own memory types, while the application chooses among the
    // profile's. The bits are renumbered here, and AllocateMemory turns the chosen index back into
    // a real one.
    if (data->view) requirements.memoryTypeBits = data->view->reported_type_bits(requirements.memoryTypeBits);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkBuffer* buffer) {
    DeviceData* data = find_device(device);
    const VkResult result = data->next.CreateBuffer(device, info, allocator, buffer);
    if (result == VK_SUCCESS && data->view) {
        const std::lock_guard lock(data->mutex);
        // Overwrites whatever is stored for the handle, so a value that the driver uses again gets
        // the new buffer's size.
        data->buffer_sizes[*buffer] = info->size;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* allocator) {
    DeviceData* data = find_device(device);
    {
        // Forgets the buffer before the driver destroys it, because the handle may be reused at
        // once by another thread. Without a profile no size was stored, and erasing a missing key
        // does nothing.
        const std::lock_guard lock(data->mutex);
        data->buffer_sizes.erase(buffer);
        data->order.forget_buffer(buffer);
    }
    data->next.DestroyBuffer(device, buffer, allocator);
}

VKAPI_ATTR void VKAPI_CALL GetBufferMemoryRequirements(VkDevice device, VkBuffer buffer,
                                                       VkMemoryRequirements* requirements) {
    DeviceData* data = find_device(device);
    data->next.GetBufferMemoryRequirements(device, buffer, requirements);
    translate(data, *requirements);
}

// Reached under the core name and the KHR name alike. The intercept writes to memoryRequirements
// alone and leaves the structures chained behind it as the driver filled them.
VKAPI_ATTR void VKAPI_CALL GetBufferMemoryRequirements2(VkDevice device, const VkBufferMemoryRequirementsInfo2* info,
                                                        VkMemoryRequirements2* requirements) {
    DeviceData* data = find_device(device);
    data->next.GetBufferMemoryRequirements2(device, info, requirements);
    translate(data, requirements->memoryRequirements);
}

// Answers from creation info, with no buffer created. The type bits need the same renumbering, or
// the application could choose an index that the profile does not have.
VKAPI_ATTR void VKAPI_CALL GetDeviceBufferMemoryRequirements(VkDevice device,
                                                             const VkDeviceBufferMemoryRequirements* info,
                                                             VkMemoryRequirements2* requirements) {
    DeviceData* data = find_device(device);
    data->next.GetDeviceBufferMemoryRequirements(device, info, requirements);
    translate(data, requirements->memoryRequirements);
}

// The layer keeps no record of images, but their memory comes from AllocateMemory too, so their
// type bits have to use the profile's numbering as well.
VKAPI_ATTR void VKAPI_CALL GetImageMemoryRequirements(VkDevice device, VkImage image,
                                                      VkMemoryRequirements* requirements) {
    DeviceData* data = find_device(device);
    data->next.GetImageMemoryRequirements(device, image, requirements);
    translate(data, *requirements);
}

VKAPI_ATTR void VKAPI_CALL GetImageMemoryRequirements2(VkDevice device, const VkImageMemoryRequirementsInfo2* info,
                                                       VkMemoryRequirements2* requirements) {
    DeviceData* data = find_device(device);
    data->next.GetImageMemoryRequirements2(device, info, requirements);
    translate(data, requirements->memoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL GetDeviceImageMemoryRequirements(VkDevice device,
                                                            const VkDeviceImageMemoryRequirements* info,
                                                            VkMemoryRequirements2* requirements) {
    DeviceData* data = find_device(device);
    data->next.GetDeviceImageMemoryRequirements(device, info, requirements);
    translate(data, requirements->memoryRequirements);
}

// --- Descriptors ---------------------------------------------------------------

VKAPI_ATTR void VKAPI_CALL UpdateDescriptorSets(VkDevice device, std::uint32_t write_count,
                                                const VkWriteDescriptorSet* writes, std::uint32_t copy_count,
                                                const VkCopyDescriptorSet* copies) {
    DeviceData* data = find_device(device);
    // The driver gets the update whatever the checks below find; since the call returns nothing, a
    // breach can show only in later submissions.
    data->next.UpdateDescriptorSets(device, write_count, writes, copy_count, copies);
    if (!data->view) return;
    const ProfileView& view = *data->view;
    const std::lock_guard lock(data->mutex);
    for (std::uint32_t i = 0; i < write_count; ++i) {
        const VkWriteDescriptorSet& write = writes[i];
        // pBufferInfo is meaningful for buffer descriptors alone, so other types have to be
        // skipped before it is read.
        if (write.descriptorType != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER &&
            write.descriptorType != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC)
            continue;
        for (std::uint32_t j = 0; j < write.descriptorCount; ++j) {
            const VkDescriptorBufferInfo& buffer = write.pBufferInfo[j];
            // Goes before the test for null, so that a null descriptor replaces the buffer which
            // the model had at this place.
            data->order.write_descriptor(write.dstSet, write.dstBinding, write.dstArrayElement + j, buffer.buffer);
            if (!buffer.buffer) continue;
            const auto size = data->buffer_sizes.find(buffer.buffer);
            // VK_WHOLE_SIZE becomes the rest of the buffer: size 1000 at offset 256 leaves 744. An
            // offset at or past the end, or a buffer of unknown size, gives 0 instead of a
            // difference that wraps round.
            const std::uint64_t range = buffer.range != VK_WHOLE_SIZE ? buffer.range
                                        : size != data->buffer_sizes.end() && size->second > buffer.offset
                                            ? size->second - buffer.offset
                                            : 0;
            std::string wrong;
            if (buffer.offset % view.limits.minStorageBufferOffsetAlignment != 0)
                wrong = "offset " + std::to_string(buffer.offset) +
                        " is not a multiple of minStorageBufferOffsetAlignment " +
                        std::to_string(view.limits.minStorageBufferOffsetAlignment) + " of the profile";
            else if (range > view.limits.maxStorageBufferRange)
                wrong = "range " + std::to_string(range) + " exceeds maxStorageBufferRange " +
                        std::to_string(view.limits.maxStorageBufferRange) + " of the profile";
            else if (range > view.real_limits.maxStorageBufferRange)
                wrong = "range " + std::to_string(range) + " is within the profile's maxStorageBufferRange but " +
                        "exceeds the real device's " + std::to_string(view.real_limits.maxStorageBufferRange) +
                        ", which this layer cannot widen";
            if (wrong.empty()) continue;
            report(
                "vkUpdateDescriptorSets: storage buffer at binding %u, element %u: %s \"%s\"; every later "
                "vkQueueSubmit on this device fails with VK_ERROR_VALIDATION_FAILED_EXT",
                write.dstBinding, write.dstArrayElement + j, wrong.c_str(), key_text(view));
            // The loops go on after this, so one call reports each of its descriptors that breaks
            // a limit.
            data->refused = true;
        }
    }
}

// --- Pipelines -----------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                                                  const VkAllocationCallbacks* allocator, VkShaderModule* module) {
    DeviceData* data = find_device(device);
    const VkResult result = data->next.CreateShaderModule(device, info, allocator, module);
    if (result == VK_SUCCESS && data->view) {
        const std::lock_guard lock(data->mutex);
        // codeSize counts bytes and pCode points to 32-bit words, hence the division. The words
        // are copied because the application may free its own once the call returns.
        data->modules[*module].assign(info->pCode, info->pCode + info->codeSize / 4);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyShaderModule(VkDevice device, VkShaderModule module,
                                               const VkAllocationCallbacks* allocator) {
    DeviceData* data = find_device(device);
    {
        // An application may destroy a module as soon as its pipelines exist; the checks have read
        // the words by then.
        const std::lock_guard lock(data->mutex);
        data->modules.erase(module);
    }
    data->next.DestroyShaderModule(device, module, allocator);
}

// The limit a compute stage breaks, or an empty text.
std::string shape_breach(const DeviceData& data, const VkPipelineShaderStageCreateInfo& stage) {
    // A view and not a copy: it may point into data.modules, so the caller has to hold the mutex
    // until the checks are done.
    std::span<const std::uint32_t> words;
    if (const auto module = data.modules.find(stage.module); module != data.modules.end()) words = module->second;
    // A module may also come inline, in the stage's chain.
    for (auto* item = static_cast<const VkBaseInStructure*>(stage.pNext); item && words.empty(); item = item->pNext)
        if (item->sType == VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO) {
            const auto* inline_module = reinterpret_cast<const VkShaderModuleCreateInfo*>(item);
            // Points into the application's own structure, which stays valid for the length of the
            // vkCreateComputePipelines call.
            words = {inline_module->pCode, inline_module->codeSize / 4};
        }
    if (std::string breach = subgroup_breach(words, subgroups_of(data.view->profile->key)); !breach.empty())
        return breach;
    if (std::string breach = shader_feature_breach(words, shader_features_of(data.view->profile->key)); !breach.empty())
        return breach;
    // The specialization info is passed along because a shader can take its workgroup size from
    // specialization constants, so the module alone does not settle the shape.
    const auto shape = compute_shape(words, stage.pName ? stage.pName : "", stage.pSpecializationInfo);
    // When no shape can be worked out there is nothing to compare, and the pipeline goes on to the
    // driver.
    if (!shape) return {};
    const VkPhysicalDeviceLimits& limits = data.view->limits;
    const auto [x, y, z] = shape->size;
    const std::string size = std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z);
    for (int i = 0; i < 3; ++i)
        if (shape->size[i] > limits.maxComputeWorkGroupSize[i])
            return "workgroup " + size + " exceeds maxComputeWorkGroupSize[" + std::to_string(i) +
                   "] = " + std::to_string(limits.maxComputeWorkGroupSize[i]);
    if (x * y * z > limits.maxComputeWorkGroupInvocations)
        return "workgroup " + size +
               " exceeds maxComputeWorkGroupInvocations = " + std::to_string(limits.maxComputeWorkGroupInvocations);
    // The size of the shared variables may be unknown even where the workgroup is known; then this
    // limit is not checked.
    if (shape->shared_bytes && *shape->shared_bytes > limits.maxComputeSharedMemorySize)
        return std::to_string(*shape->shared_bytes) +
               " bytes of shared variables exceed maxComputeSharedMemorySize = " +
               std::to_string(limits.maxComputeSharedMemorySize);
    return {};
}

VKAPI_ATTR VkResult VKAPI_CALL CreateComputePipelines(VkDevice device, VkPipelineCache cache, std::uint32_t count,
                                                      const VkComputePipelineCreateInfo* infos,
                                                      const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    DeviceData* data = find_device(device);
    // An application may pass the array to vkDestroyPipeline after a failure. Null handles make
    // that harmless, where untouched entries could hold anything.
    const auto refuse = [&](VkResult result) {
        std::fill(pipelines, pipelines + count, VkPipeline(VK_NULL_HANDLE));
        return result;
    };
    if (fault_fires(Call::pipeline)) return refuse(fault_result(Call::pipeline));
    if (data->view) {
        // Held while the modules' words are read and released before the driver compiles, which
        // can take long.
        const std::lock_guard lock(data->mutex);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string breach = shape_breach(*data, infos[i].stage);
            if (breach.empty()) continue;
            report("vkCreateComputePipelines: pipeline %u, entry point \"%s\": %s on the profile \"%s\"", i,
                   infos[i].stage.pName, breach.c_str(), key_text(*data->view));
            // One breach refuses the whole call, so the driver sees none of the pipelines, not
            // even those that keep within the limits.
            return refuse(VK_ERROR_VALIDATION_FAILED_EXT);
        }
    }
    return data->next.CreateComputePipelines(device, cache, count, infos, allocator, pipelines);
}

// --- Submission and fences -----------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                           VkFence fence) {
    DeviceData* data = find_device(queue);
    // The command buffers of all the batches, in the order they were submitted, so that the model
    // sees them as one sequence.
    std::vector<VkCommandBuffer> batch;
    for (std::uint32_t i = 0; i < count; ++i)
        batch.insert(batch.end(), submits[i].pCommandBuffers,
                     submits[i].pCommandBuffers + submits[i].commandBufferCount);
    // With a count of zero the driver runs no commands but still signals the fence once earlier
    // work on the queue is done, which is what the second function is for.
    return submit(
        *data, queue, fence, batch, [&] { return data->next.QueueSubmit(queue, count, submits, fence); },
        [&] { return data->next.QueueSubmit(queue, 0, nullptr, fence); });
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue queue, std::uint32_t count, const VkSubmitInfo2* submits,
                                            VkFence fence) {
    DeviceData* data = find_device(queue);
    // The same flat sequence as in QueueSubmit, taken from the newer structures, which wrap each
    // command buffer in an info of its own.
    std::vector<VkCommandBuffer> batch;
    for (std::uint32_t i = 0; i < count; ++i)
        for (std::uint32_t j = 0; j < submits[i].commandBufferInfoCount; ++j)
            batch.push_back(submits[i].pCommandBufferInfos[j].commandBuffer);
    return submit(
        *data, queue, fence, batch, [&] { return data->next.QueueSubmit2(queue, count, submits, fence); },
        [&] { return data->next.QueueSubmit2(queue, 0, nullptr, fence); });
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice device, std::uint32_t count, const VkFence* fences,
                                             VkBool32 wait_all, std::uint64_t timeout) {
    DeviceData* data = find_device(device);
    if (data->lost) return VK_ERROR_DEVICE_LOST;
    if (fault_fires(Call::wait)) {
        // The call does not say which queue the work is on, so lose() gets none and waits for the
        // noted fences.
        lose(*data, VK_NULL_HANDLE);
        return fault_result(Call::wait);
    }
    // No lock is held here: with the mutex taken, another thread could not make the submission
    // that this wait may depend on.
    const VkResult result = data->next.WaitForFences(device, count, fences, wait_all, timeout);
    // When all fences were asked for, success covers them all. Otherwise one is enough, so each is
    // queried by itself. A timeout is not success and shows the host nothing.
    if (result == VK_SUCCESS)
        for (std::uint32_t i = 0; i < count; ++i)
            if (wait_all || data->next.GetFenceStatus(device, fences[i]) == VK_SUCCESS)
                note_completed(*data, fences[i]);
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL GetFenceStatus(VkDevice device, VkFence fence) {
    DeviceData* data = find_device(device);
    if (data->lost) return VK_ERROR_DEVICE_LOST;
    const VkResult result = data->next.GetFenceStatus(device, fence);
    // Polling a fence until it signals counts as seeing it complete, just as waiting does; without
    // this a polling application would not see the device's writes on coherent memory.
    if (result == VK_SUCCESS) note_completed(*data, fence);
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL ResetFences(VkDevice device, std::uint32_t count, const VkFence* fences) {
    DeviceData* data = find_device(device);
    {
        const std::lock_guard lock(data->mutex);
        // A reset fence is unsignalled until it is submitted again. Left in the set, it could make
        // lose() wait forever.
        for (std::uint32_t i = 0; i < count; ++i) data->pending_fences.erase(fences[i]);
    }
    return data->next.ResetFences(device, count, fences);
}

VKAPI_ATTR void VKAPI_CALL DestroyFence(VkDevice device, VkFence fence, const VkAllocationCallbacks* allocator) {
    DeviceData* data = find_device(device);
    {
        const std::lock_guard lock(data->mutex);
        // Must happen before the driver destroys the fence, as lose() would otherwise pass a dead
        // handle to vkWaitForFences.
        data->pending_fences.erase(fence);
    }
    data->next.DestroyFence(device, fence, allocator);
}

// Idle waits still drain the real queue, whose work has to end before the
// application frees anything; a lost device reports itself lost.
VKAPI_ATTR VkResult VKAPI_CALL QueueWaitIdle(VkQueue queue) {
    DeviceData* data = find_device(queue);
    const VkResult result = data->next.QueueWaitIdle(queue);
    if (result == VK_SUCCESS) note_completed(*data, VK_NULL_HANDLE);
    // Read after the wait, so that a loss which another thread brings about in the meantime is
    // reported here too.
    return data->lost ? VK_ERROR_DEVICE_LOST : result;
}

VKAPI_ATTR VkResult VKAPI_CALL DeviceWaitIdle(VkDevice device) {
    DeviceData* data = find_device(device);
    const VkResult result = data->next.DeviceWaitIdle(device);
    if (result == VK_SUCCESS) note_completed(*data, VK_NULL_HANDLE);
    return data->lost ? VK_ERROR_DEVICE_LOST : result;
}

// --- Recording, for the model of submission order and host visibility --------

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                VkDeviceSize offset) {
    DeviceData* data = find_device(device);
    const VkResult result = data->next.BindBufferMemory(device, buffer, memory, offset);
    const std::lock_guard lock(data->mutex);
    // Descriptors and copies name buffers while shadows belong to memory; this link lets the model
    // name the memory that a batch touches.
    if (result == VK_SUCCESS) data->order.bind_buffer(buffer, memory);
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory2(VkDevice device, std::uint32_t count,
                                                 const VkBindBufferMemoryInfo* infos) {
    DeviceData* data = find_device(device);
    const VkResult result = data->next.BindBufferMemory2(device, count, infos);
    // Taken for the whole call, so that another thread's submission cannot see half of the
    // bindings.
    const std::lock_guard lock(data->mutex);
    if (result == VK_SUCCESS)
        for (std::uint32_t i = 0; i < count; ++i) data->order.bind_buffer(infos[i].buffer, infos[i].memory);
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer commands, const VkCommandBufferBeginInfo* info) {
    DeviceData* data = find_device(commands);
    {
        const std::lock_guard lock(data->mutex);
        // Beginning a command buffer can implicitly reset it, so what the model recorded for it
        // before has to go, or old commands would count in the next submission.
        data->order.begin(commands);
    }
    return data->next.BeginCommandBuffer(commands, info);
}

VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice device, VkCommandPool pool, std::uint32_t count,
                                              const VkCommandBuffer* buffers) {
    DeviceData* data = find_device(device);
    {
        const std::lock_guard lock(data->mutex);
        // Done before the driver frees them, as their handles may then come back for new command
        // buffers.
        for (std::uint32_t i = 0; i < count; ++i) data->order.forget_commands(buffers[i]);
    }
    data->next.FreeCommandBuffers(device, pool, count, buffers);
}

VKAPI_ATTR void VKAPI_CALL CmdBindDescriptorSets(VkCommandBuffer commands, VkPipelineBindPoint bind_point,
                                                 VkPipelineLayout layout, std::uint32_t first, std::uint32_t count,
                                                 const VkDescriptorSet* sets, std::uint32_t dynamic_count,
                                                 const std::uint32_t* dynamic_offsets) {
    DeviceData* data = find_device(commands);
    // Sets bound for graphics do not affect a dispatch, so the model is told of compute bindings
    // alone.
    if (bind_point == VK_PIPELINE_BIND_POINT_COMPUTE) {
        const std::lock_guard lock(data->mutex);
        data->order.bind_sets(commands, first, count, sets);
    }
    data->next.CmdBindDescriptorSets(commands, bind_point, layout, first, count, sets, dynamic_count, dynamic_offsets);
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer commands, VkPipelineStageFlags source_stages,
                                              VkPipelineStageFlags target_stages, VkDependencyFlags flags,
                                              std::uint32_t memory_count, const VkMemoryBarrier* memory_barriers,
                                              std::uint32_t buffer_count, const VkBufferMemoryBarrier* buffer_barriers,
                                              std::uint32_t image_count, const VkImageMemoryBarrier* image_barriers) {
    DeviceData* data = find_device(commands);
    {
        // A buffer's barrier is taken to cover all memory, as the model does not follow ranges.
        const std::lock_guard lock(data->mutex);
        // Each memory or buffer barrier is recorded with its own access masks and the stages they
        // share. Image barriers go to the driver without being recorded.
        for (std::uint32_t i = 0; i < memory_count; ++i)
            data->order.barrier(commands, source_stages, target_stages, memory_barriers[i].srcAccessMask,
                                memory_barriers[i].dstAccessMask);
        for (std::uint32_t i = 0; i < buffer_count; ++i)
            data->order.barrier(commands, source_stages, target_stages, buffer_barriers[i].srcAccessMask,
                                buffer_barriers[i].dstAccessMask);
    }
    data->next.CmdPipelineBarrier(commands, source_stages, target_stages, flags, memory_count, memory_barriers,
                                  buffer_count, buffer_barriers, image_count, image_barriers);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer(VkCommandBuffer commands, VkBuffer source, VkBuffer target,
                                         std::uint32_t count, const VkBufferCopy* regions) {
    DeviceData* data = find_device(commands);
    {
        const std::lock_guard lock(data->mutex);
        // The order of the arguments tells the model which buffer is read and which is written.
        data->order.transfer(commands, source, target);
    }
    data->next.CmdCopyBuffer(commands, source, target, count, regions);
}

VKAPI_ATTR void VKAPI_CALL CmdFillBuffer(VkCommandBuffer commands, VkBuffer target, VkDeviceSize offset,
                                         VkDeviceSize size, std::uint32_t value) {
    DeviceData* data = find_device(commands);
    {
        const std::lock_guard lock(data->mutex);
        // A fill reads no buffer, so the source is null.
        data->order.transfer(commands, VK_NULL_HANDLE, target);
    }
    data->next.CmdFillBuffer(commands, target, offset, size, value);
}

VKAPI_ATTR void VKAPI_CALL CmdUpdateBuffer(VkCommandBuffer commands, VkBuffer target, VkDeviceSize offset,
                                           VkDeviceSize size, const void* values) {
    DeviceData* data = find_device(commands);
    {
        const std::lock_guard lock(data->mutex);
        // The values come from host memory during the call, so here too there is no source buffer.
        data->order.transfer(commands, VK_NULL_HANDLE, target);
    }
    data->next.CmdUpdateBuffer(commands, target, offset, size, values);
}

VKAPI_ATTR void VKAPI_CALL CmdDispatch(VkCommandBuffer commands, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    DeviceData* data = find_device(commands);
    {
        const std::lock_guard lock(data->mutex);
        // What the shader may touch comes from the sets bound to this command buffer before. The
        // group counts are not passed to the model.
        data->order.dispatch(commands);
    }
    data->next.CmdDispatch(commands, x, y, z);
}

// --- Timestamps, in the profile's ticks -----------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateQueryPool(VkDevice device, const VkQueryPoolCreateInfo* info,
                                               const VkAllocationCallbacks* allocator, VkQueryPool* pool) {
    DeviceData* data = find_device(device);
    const VkResult result = data->next.CreateQueryPool(device, info, allocator, pool);
    if (result == VK_SUCCESS && info->queryType == VK_QUERY_TYPE_TIMESTAMP) {
        const std::lock_guard lock(data->mutex);
        data->timestamp_pools.insert(*pool);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyQueryPool(VkDevice device, VkQueryPool pool, const VkAllocationCallbacks* allocator) {
    DeviceData* data = find_device(device);
    {
        const std::lock_guard lock(data->mutex);
        data->timestamp_pools.erase(pool);
    }
    data->next.DestroyQueryPool(device, pool, allocator);
}

// Each value the real device wrote, as the profile's counter shows it; an
// availability word and a value not yet written stay as they are.
VKAPI_ATTR VkResult VKAPI_CALL GetQueryPoolResults(VkDevice device, VkQueryPool pool, std::uint32_t first,
                                                   std::uint32_t count, std::size_t size, void* results,
                                                   VkDeviceSize stride, VkQueryResultFlags flags) {
    DeviceData* data = find_device(device);
    const VkResult result = data->next.GetQueryPoolResults(device, pool, first, count, size, results, stride, flags);
    // VK_NOT_READY can still come with some values written, so those are converted as well. After
    // other results there is nothing to convert.
    if (!data->view || (result != VK_SUCCESS && result != VK_NOT_READY)) return result;
    {
        // The lock covers the look-up alone; the conversion below works on the application's own
        // buffer.
        const std::lock_guard lock(data->mutex);
        if (!data->timestamp_pools.contains(pool)) return result;
    }
    const TimestampClock& clock = timestamp_clock(*data->view->profile);
    const bool wide = flags & VK_QUERY_RESULT_64_BIT;
    const bool with_availability = flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* at = static_cast<std::byte*>(results) + i * stride;
        // Both start out whole because a 32-bit read fills just four of the eight bytes. Available
        // starts as 1, so that results fetched without an availability word count as written.
        std::uint64_t value = 0, available = 1;
        const std::size_t word = wide ? 8 : 4;
        std::memcpy(&value, at, word);
        // The availability word follows the value in the same width: with 64-bit results, bytes 0
        // to 7 hold the value and 8 to 15 the availability.
        if (with_availability) std::memcpy(&available, at + word, word);
        // If the call was not ready and there is no availability word, nothing tells which values
        // were written, so unless partial results were asked for they are all left alone.
        if (!available || (result == VK_NOT_READY && !with_availability && !(flags & VK_QUERY_RESULT_PARTIAL_BIT)))
            continue;
        // timestampPeriod is the number of nanoseconds per tick: 1000 ticks at a period of 2.5 are
        // 2500 ns.
        const double real_ns = static_cast<double>(value) * data->view->real_limits.timestampPeriod;
        // Passes the query's index within the pool, not within this call, so that a query keeps
        // its number whichever range it is read in.
        const std::uint64_t ticks = reported_ticks(clock, real_ns, first + i, data->fixed_ticks);
        std::memcpy(at, &ticks, word);
    }
    return result;
}

struct Intercept {
    std::string_view name;
    PFN_vkVoidFunction function;
};

// Built on the first call. The initialisation of a local static is thread-safe, and the list does
// not change afterwards, so it is read without a lock.
const std::vector<Intercept>& intercepts() {
    static const std::vector<Intercept> all = [] {
        // Entered by hand, as it is in neither list of names: the real function is kept in
        // next_get_device_proc_addr and not in DeviceTable.
        std::vector<Intercept> list{{"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProcAddr)}};
#define PELKAR_INTERCEPT(name) list.push_back({"vk" #name, reinterpret_cast<PFN_vkVoidFunction>(&name)});
// Both names lead to the same function, since the extension's version takes the same arguments as
// the core one.
#define PELKAR_INTERCEPT_WITH_ALIAS(name, suffix)                              \
    list.push_back({"vk" #name, reinterpret_cast<PFN_vkVoidFunction>(&name)}); \
    list.push_back({"vk" #name #suffix, reinterpret_cast<PFN_vkVoidFunction>(&name)});
        PELKAR_DEVICE_FUNCTIONS(PELKAR_INTERCEPT)
        PELKAR_DEVICE_FUNCTIONS_WITH_ALIAS(PELKAR_INTERCEPT_WITH_ALIAS)
#undef PELKAR_INTERCEPT
#undef PELKAR_INTERCEPT_WITH_ALIAS
        return list;
    }();
    return all;
}

}  // namespace

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical_device, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    if (fault_fires(Call::device)) return fault_result(Call::device);
    const auto physical = physical_device_info(physical_device);
    auto* chain = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(info->pNext));
    // The structure type alone is not enough: the loader chains other items with the same type,
    // and only the one marked VK_LAYER_LINK_INFO holds the next layer's entry points.
    while (chain &&
           !(chain->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO && chain->function == VK_LAYER_LINK_INFO))
        chain = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(chain->pNext));
    if (!physical || !chain || !chain->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr next_instance_get = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr next_get = chain->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    const auto next_create =
        reinterpret_cast<PFN_vkCreateDevice>(next_instance_get(physical->instance, "vkCreateDevice"));
    if (!next_create) return VK_ERROR_INITIALIZATION_FAILED;
    // Moves the chain on so that the next layer finds its own link there. It has to come after
    // this layer's pointers are read and before the call below; without it the next layer would
    // find this layer's link again.
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    const VkResult result = next_create(physical_device, info, allocator, device);
    if (result != VK_SUCCESS) return result;

    auto data = std::make_unique<DeviceData>();
    data->handle = *device;
    data->next_get_device_proc_addr = next_get;
    data->view = physical->view;
    data->fixed_ticks = fixed_ticks_from_environment();
    DeviceTable& next = data->next;
#define PELKAR_FETCH(name) next.name = reinterpret_cast<PFN_vk##name>(next_get(*device, "vk" #name));
// The core name is tried first and the extension's name if the driver does not know it. Either way
// the pointer lands in the same member, so the hooks need not care which one was found.
#define PELKAR_FETCH_WITH_ALIAS(name, suffix)                                  \
    next.name = reinterpret_cast<PFN_vk##name>(next_get(*device, "vk" #name)); \
    if (!next.name) next.name = reinterpret_cast<PFN_vk##name>(next_get(*device, "vk" #name #suffix));
    PELKAR_DEVICE_FUNCTIONS(PELKAR_FETCH)
    PELKAR_DEVICE_FUNCTIONS_WITH_ALIAS(PELKAR_FETCH_WITH_ALIAS)
#undef PELKAR_FETCH
#undef PELKAR_FETCH_WITH_ALIAS
    const std::lock_guard lock(registry_mutex);
    // Registered last, when the table is complete, so that find_device() cannot return a
    // half-filled device to another thread.
    devices[dispatch_key(*device)] = std::move(data);
    return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
    const std::string_view wanted(name);
    DeviceData* data = device ? find_device(device) : nullptr;
    // Covers a null device as well as one that the layer did not create.
    if (!data) return nullptr;
    // The device's own functions come from the layers below; a name that they
    // do not know must stay unknown.
    const PFN_vkVoidFunction next = data->next_get_device_proc_addr(device, name);
    if (!next) return nullptr;
    if (const PFN_vkVoidFunction own = device_intercept(wanted)) return own;
    return next;
}

// Goes by the name alone and does not check whether a device has the function; GetDeviceProcAddr
// does that before it calls this. Null means that the layer leaves the function to the driver.
PFN_vkVoidFunction device_intercept(std::string_view name) {
    for (const Intercept& intercept : intercepts())
        if (intercept.name == name) return intercept.function;
    return nullptr;
}

}  // namespace pelkar_profile_layer
