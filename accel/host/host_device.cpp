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

    // Starts the team and pins it, and makes the memory a launch works in,
    // so that the first launch costs what later ones do.
    void prepare(const Kernel& kernel) override {
        std::lock_guard lock(launch_mutex_);
        const auto team = static_cast<std::uint32_t>(std::max(1, omp_get_max_threads()));
        const std::size_t tiles = std::max<std::size_t>(1, kPreparedThreads / kernel.tile_size);
        reserve(team, kPreparedThreads, std::size_t{kernel.tile_shared_words} * tiles);
        if (team == started_team_ || team == 1) return;
        const cpu::TeamPinning::CallerPlacement placement(pinning_, team);
#pragma omp parallel num_threads(team)
        if (pinning_.applies_to(static_cast<std::uint32_t>(omp_get_num_threads())))
            pinning_.pin_member(static_cast<std::uint32_t>(omp_get_thread_num()));
        started_team_ = team;
    }

    // Runs to completion before it returns, writing host regions in place, so
    // synchronize() and forget() have nothing left to do.
    void launch(const LaunchRequest& request) override {
        const InjectedCorruption corrupt_when_chosen(words_of(request.bindings[1]));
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

        // Launches on one device take turns: they share the workers' memory.
        std::lock_guard lock(launch_mutex_);
        const std::uint64_t units = build->input_units(launch);
        // The caller's OpenMP setting (OMP_NUM_THREADS, omp_set_num_threads)
        // sizes the team, so a program can hold the emulation to fewer cores.
        const auto team = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::max(1, omp_get_max_threads()), std::max<std::uint64_t>(units, 1)));
        cut_ranges(*build, units, team);
        std::size_t piece_words = 0;
        for (const RangePieces& range : ranges_)
            piece_words = std::max(piece_words, build->piece_words(launch, range.last_unit - range.first_unit));
        reserve(team, piece_words, std::size_t{kernel.tile_shared_words} * request.tile_count);
        for (std::uint32_t r = 0; r < team; ++r) ranges_[r].pieces = pieces_[r].data();
        std::uint32_t* const shared = kernel.tile_shared_words ? line_aligned(tile_shared_.data()) : nullptr;
        if (recording_ranges()) {
            std::vector<host_testing::WordRange> words;
            for (const RangePieces& range : ranges_)
                words.push_back({range.first_unit * build->words_per_unit, range.last_unit * build->words_per_unit});
            note_ranges(std::move(words));
        }

        if (team == 1) {
            run_on_caller(kernel, *build, launch, shared);
            return;
        }
        run_team(kernel, *build, launch, shared, team);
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

    // Grows, never shrinks, what a launch works in: after prepare() a launch
    // of up to kPreparedThreads threads allocates nothing.
    void reserve(std::uint32_t team, std::size_t piece_words, std::size_t shared_words) {
        if (pieces_.size() < team) pieces_.resize(team);
        if (ranges_.capacity() < team) ranges_.reserve(team);
        for (auto& pieces : pieces_)
            if (pieces.size() < piece_words) pieces.resize(piece_words);
        // One line more, so that tile_shared can start on a cache line.
        if (tile_shared_.size() < shared_words + kWordsPerLine) tile_shared_.resize(shared_words + kWordsPerLine);
    }

    // Range r is one contiguous run of whole cache lines of the input,
    // r / team of it, the same on every launch of the same shape.
    void cut_ranges(const HostKernel& build, std::uint64_t units, std::uint32_t team) {
        const std::uint64_t grain = std::max<std::uint64_t>(1, kWordsPerLine / build.words_per_unit);
        const std::uint64_t grains = (units + grain - 1) / grain;
        ranges_.clear();
        for (std::uint32_t r = 0; r < team; ++r)
            ranges_.push_back({std::min(units, grains * r / team * grain),
                               std::min(units, grains * (r + 1) / team * grain), nullptr});
    }

    void run_range(const HostKernel& build, const HostLaunch& launch, std::uint32_t r, std::uint32_t* shared) {
        const RangePieces& range = ranges_[r];
        if (range.last_unit > range.first_unit)
            build.accumulate_range(launch, range.first_unit, range.last_unit, pieces_[r].data(), shared);
    }

    void finish_tile(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t tile,
                     std::uint32_t* shared) const {
        std::uint32_t* const tile_shared = shared ? shared + std::size_t{tile} * kernel.tile_shared_words : nullptr;
        build.join_pieces(launch, tile, ranges_.data(), static_cast<std::uint32_t>(ranges_.size()), tile_shared);
        if (build.after_first_barrier) build.after_first_barrier(launch, tile, tile_shared);
    }

    // Too little work to wake the team for.
    void run_on_caller(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch,
                       std::uint32_t* shared) {
        run_range(build, launch, 0, shared);
        for (std::uint32_t tile = 0; tile < launch.tile_count; ++tile) finish_tile(kernel, build, launch, tile, shared);
    }

    // Each member takes its range of the input; after the one barrier, the
    // tiles are shared out, each joining its pieces and running its tree. A
    // team smaller than asked for takes the ranges in turn.
    void run_team(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t* shared,
                  std::uint32_t team) {
        const cpu::TeamPinning::CallerPlacement placement(pinning_, team);
#pragma omp parallel num_threads(team)
        {
            const auto member = static_cast<std::uint32_t>(omp_get_thread_num());
            const auto size = static_cast<std::uint32_t>(omp_get_num_threads());
            if (pinning_.applies_to(size)) pinning_.pin_member(member);
            for (std::uint32_t r = member; r < team; r += size) run_range(build, launch, r, shared);
#pragma omp barrier
#pragma omp for schedule(static) nowait
            for (std::uint32_t tile = 0; tile < launch.tile_count; ++tile)
                finish_tile(kernel, build, launch, tile, shared);
        }
    }

    static constexpr std::size_t kPreparedThreads = std::size_t{1} << 15;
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
    std::vector<std::vector<std::uint32_t>> pieces_;  // one per range
    std::vector<RangePieces> ranges_;
    cpu::TeamPinning pinning_;
    std::uint32_t started_team_ = 0;
};

}  // namespace

namespace host {

// Nothing can fail here: the host emulation needs no driver.
std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>&) {
    return {std::make_shared<HostDevice>()};
}

}  // namespace host
}  // namespace pelkar::detail
