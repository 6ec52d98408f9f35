// The built-in accelerator: device memory is host memory owned by the runtime,
// and a launch runs its tiles on the processor's cores through OpenMP.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "accel/device.hpp"
#include "accel/host/checked_launch.hpp"
#include "accel/host/testing.hpp"
#include "cpu/team_pinning.hpp"

namespace pelkar::detail {
namespace {

constexpr std::align_val_t kBufferAlignment{64};  // one cache line

class HostBuffer final : public DeviceBuffer {
public:
    explicit HostBuffer(std::size_t size_bytes)
        : DeviceBuffer(size_bytes), words_(allocate(size_bytes)) {}
    ~HostBuffer() override { ::operator delete(words_, kBufferAlignment); }

    std::uint32_t* words() const { return words_; }

private:
    static std::uint32_t* allocate(std::size_t size_bytes) {
        void* memory = ::operator new(size_bytes, kBufferAlignment, std::nothrow);
        if (memory == nullptr)
            throw runtime_exception("Host emulation: out of memory for a buffer of " +
                                        std::to_string(size_bytes) + " bytes.",
                                    kOutOfDeviceMemory);
        return static_cast<std::uint32_t*>(memory);
    }

    std::uint32_t* words_;
};

std::uint32_t* words_of(const Binding& binding) {
    if (binding.host) return reinterpret_cast<std::uint32_t*>(binding.host->base);
    return static_cast<const HostBuffer*>(binding.buffer)->words() + binding.offset_bytes / sizeof(std::uint32_t);
}

class HostDevice final : public Device {
public:
    HostDevice()
        : description_("pelkar host emulation (" + std::to_string(std::max(1, omp_get_max_threads())) +
                       " threads)") {}

    const std::string& path() const override { return path_; }
    const std::string& description() const override { return description_; }
    device_kind kind() const override { return device_kind::host_emulation; }
    const accelerator_limits& limits() const override {
        if (const auto* testing = limits_override()) return *testing;
        return limits_;
    }

    std::shared_ptr<DeviceBuffer> allocate(std::size_t size_bytes) override {
        check_injected_fault(host_testing::operation::allocation);
        return std::make_shared<HostBuffer>(size_bytes);
    }

    void write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) override {
        check_injected_fault(host_testing::operation::copy);
        std::memcpy(bytes_of(dst) + dst_offset, src, size_bytes);
    }

    void read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) override {
        check_injected_fault(host_testing::operation::copy);
        std::memcpy(dst, bytes_of(src) + src_offset, size_bytes);
    }

    void copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
              std::size_t size_bytes) override {
        check_injected_fault(host_testing::operation::copy);
        std::memmove(bytes_of(dst) + dst_offset, bytes_of(src) + src_offset, size_bytes);
    }

    // Runs to completion before it returns, writing host regions in place, so
    // synchronize() and forget() have nothing left to do.
    void launch(const LaunchRequest& request) override {
        check_injected_fault(host_testing::operation::launch);
        const HostLaunch launch{{words_of(request.bindings[0]), words_of(request.bindings[1])},
                                request.params.data(), request.tile_count, vector_path_for_launch()};
        const Kernel& kernel = request.kernel;
        const HostKernel* const build = host_build_of(kernel);
        if (!build)
            throw runtime_exception("Kernel " + std::string(kernel.name) + " has no build for the host emulation.",
                                    kInvalidArgument);
        if (const auto seed = checked_mode_seed()) {
            run_checked(kernel, *build, launch, *seed);
            return;
        }

        // Launches on one device take turns: they share the tile-shared memory.
        std::lock_guard lock(launch_mutex_);
        const std::size_t shared_words = std::size_t{kernel.tile_shared_words} * request.tile_count;
        // One line more, so that tile_shared can start on a cache line.
        if (tile_shared_.size() < shared_words + kWordsPerLine) tile_shared_.resize(shared_words + kWordsPerLine);
        std::uint32_t* const shared = kernel.tile_shared_words ? line_aligned(tile_shared_.data()) : nullptr;

        if (request.tile_count == 1) {
            run_tile_inline(kernel, *build, launch, shared);
            return;
        }
        run_tiles(kernel, *build, launch, shared);
    }

    void synchronize(HostRegion&) override {}
    void forget(HostRegion&) noexcept override {}

private:
    static std::byte* bytes_of(const DeviceBuffer& buffer) {
        return reinterpret_cast<std::byte*>(static_cast<const HostBuffer&>(buffer).words());
    }

    static std::uint32_t* line_aligned(std::uint32_t* words) {
        const auto misaligned = reinterpret_cast<std::uintptr_t>(words) % (kWordsPerLine * 4);
        return misaligned ? words + (kWordsPerLine * 4 - misaligned) / 4 : words;
    }

    // One tile is too little work to wake the pool for.
    static void run_tile_inline(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch,
                                std::uint32_t* shared) {
        build.until_first_barrier(launch, 0, 0, kernel.tile_size, shared);
        if (build.after_first_barrier) build.after_first_barrier(launch, 0, shared);
    }

    // Until the first barrier every thread of the launch is independent, so
    // the threads of all tiles are cut into one contiguous, equal share per
    // worker: no worker waits on a tile too many (64 tiles over 15 workers
    // would otherwise split 5 / 4), and each worker meets the same elements
    // again in the next pass while they are still in its cache. The cuts fall
    // on whole cache lines of tile_shared, which two workers then never share.
    // The tails of the tiles, after their first barrier, are shared out by
    // tile; the end of the parallel region is their only barrier.
    void run_tiles(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch,
                   std::uint32_t* shared) const {
        const std::uint32_t tile_size = kernel.tile_size;
        const std::uint32_t shared_words = kernel.tile_shared_words;
        const std::uint64_t threads = std::uint64_t{tile_size} * launch.tile_count;
        const std::uint64_t unit = std::min<std::uint64_t>(tile_size, kWordsPerLine);
        // The caller's OpenMP setting (OMP_NUM_THREADS, omp_set_num_threads)
        // sizes the team, so a program can hold the emulation to fewer cores.
        const std::uint32_t workers = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::max(1, omp_get_max_threads()), launch.tile_count));
        const cpu::TeamPinning::CallerRestore restore(pinning_, workers);

#pragma omp parallel num_threads(workers)
        {
            const auto worker = static_cast<std::uint32_t>(omp_get_thread_num());
            const auto team = static_cast<std::uint32_t>(omp_get_num_threads());
            if (pinning_.applies_to(team)) pinning_.pin_member(worker);
            const std::uint64_t begin = threads / unit * worker / team * unit;
            const std::uint64_t end = threads / unit * (worker + 1) / team * unit;
            for (std::uint64_t first = begin; first < end;) {
                const auto tile = static_cast<std::uint32_t>(first / tile_size);
                const std::uint64_t tile_end = std::min<std::uint64_t>(end, std::uint64_t{tile + 1} * tile_size);
                build.until_first_barrier(launch, tile, static_cast<std::uint32_t>(first % tile_size),
                                                static_cast<std::uint32_t>(tile_end - std::uint64_t{tile} * tile_size),
                                                shared ? shared + std::size_t{tile} * shared_words : nullptr);
                first = tile_end;
            }
            if (build.after_first_barrier) {
#pragma omp barrier
#pragma omp for schedule(static) nowait
                for (std::uint32_t tile = 0; tile < launch.tile_count; ++tile)
                    build.after_first_barrier(launch, tile, shared + std::size_t{tile} * shared_words);
            }
        }
    }

    static constexpr std::uint64_t kWordsPerLine = 16;  // 64-byte cache lines

    // Tiles of any size, and buffers as large as the address space: the
    // emulation's memory is the host's.
    static accelerator_limits host_limits() {
        const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        const std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
        return {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::size_t>::max(),
                sizeof(std::uint32_t), std::numeric_limits<std::size_t>::max(),
                // A 32-bit build addresses no more than its address space.
                {{std::min<std::uint64_t>(memory, std::numeric_limits<std::size_t>::max()), true}}};
    }

    const std::string path_ = "host";
    std::string description_;
    const accelerator_limits limits_ = host_limits();
    std::mutex launch_mutex_;
    std::vector<std::uint32_t> tile_shared_;
    cpu::TeamPinning pinning_;
};

}  // namespace

namespace host {

// Nothing can fail here: the host emulation needs no driver.
std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>&) {
    return {std::make_shared<HostDevice>()};
}

}  // namespace host
}  // namespace pelkar::detail
