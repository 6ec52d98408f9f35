// The built-in accelerator: device memory is host memory owned by the runtime,
// and a launch runs its tiles on the processor's cores through OpenMP.
// Private to accel/host/.
//
// The class is implemented by concern: host_device.cpp (the device, its team
// and the memory a launch works in), memory.cpp (buffers and copies) and
// launch.cpp (launches and their cut among the team).
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include <pelkar/cpu/team_pinning.hpp>
#include <pelkar/host_kernel.hpp>
#include "testing.hpp"

namespace pelkar::detail {

// The words a binding reaches: its host region's, or its buffer's from its
// offset on (memory.cpp).
std::uint32_t* words_of(const Binding& binding);

class HostDevice final : public Device {
public:
    HostDevice() : description_(description_of(requested_team())) {}

    // At most kTeamPerProcessor members for each processor this process may
    // run on: OpenMP takes OMP_NUM_THREADS unbounded, and libgomp, asked for
    // 2^31 - 1 threads, ends the program (the 32-bit build corrupts its heap).
    // A few per processor are still allowed, for who wants a team larger than
    // the machine on purpose.
    static constexpr std::uint32_t kTeamPerProcessor = 8;
    static std::uint32_t team_bound();
    static std::uint32_t asked_team() { return static_cast<std::uint32_t>(std::max(1, omp_get_max_threads())); }

    // The caller's OpenMP setting (OMP_NUM_THREADS, omp_set_num_threads)
    // sizes the team, so a program can hold the emulation to fewer cores.
    static std::uint32_t requested_team() { return std::min(asked_team(), team_bound()); }

    const std::string& path() const override { return path_; }
    const std::string& description() const override { return description_; }
    device_kind kind() const override { return device_kind::host_emulation; }
    const accelerator_limits& limits() const override;

    // memory.cpp
    std::shared_ptr<DeviceBuffer> allocate(std::size_t size_bytes) override;
    void write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) override;
    void read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) override;
    void copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
              std::size_t size_bytes) override;

    void prepare(const Kernel& kernel) override;
    // launch.cpp
    void launch(const LaunchRequest& request) override;

    void synchronize(HostRegion&) override {}
    void forget(HostRegion&) noexcept override {}

private:
    // One run of units per worker, [first, last) in tile order, or in
    // input order (unit u being unit u / tile_count of tile u % tile_count).
    struct Run {
        std::uint64_t first, last;
        std::uint32_t first_tile, end_tile;  // the tiles it meets
    };

    static std::string description_of(std::uint32_t team);
    static const HostKernel& build_of(const Kernel& kernel);

    // memory.cpp
    static std::byte* bytes_of(const DeviceBuffer& buffer);
    void copy_by_team(std::byte* to, const std::byte* from, std::size_t size_bytes);

    // Runs body(member, members) on each member of a team of `team`, one
    // processor each (<pelkar/cpu/team_pinning.hpp>); OpenMP may give fewer members
    // than asked for. A team of one is the caller, with no region to start.
    template <typename Body>
    void on_pinned_team(std::uint32_t team, Body&& body) {
        if (team == 1) return body(0u, 1u);
        check_team_can_start(team);
        const cpu::TeamPinning::CallerPlacement placement(pinning_, team);
#pragma omp parallel num_threads(team)
        {
            const auto member = static_cast<std::uint32_t>(omp_get_thread_num());
            const auto size = static_cast<std::uint32_t>(omp_get_num_threads());
            if (pinning_.applies_to(size)) pinning_.pin_member(member);
            body(member, size);
        }
    }

    // Throws a runtime_exception where the threads of a team cannot be
    // created, before OpenMP meets that and ends the process.
    static void check_team_can_start(std::uint32_t team);

    void reserve(std::uint32_t team, std::size_t tiles, std::uint32_t tile_shared_words);
    void reserve_pieces(std::uint32_t team, std::size_t words);
    // Words rounded up to whole cache lines: each run's tile-shared memory
    // lies on lines of its own (launch.cpp, tile_shared_of).
    static std::size_t whole_lines(std::uint32_t words) {
        return (words + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
    }

    // launch.cpp
    static std::uint32_t* line_aligned(std::uint32_t* words);
    bool shaped_as_last(const HostKernel* build, const LaunchRequest& request, std::uint32_t threads) const;
    std::size_t cut_runs(const HostKernel& build, const HostLaunch& launch, std::uint32_t threads);
    std::uint32_t run_holding(std::uint64_t unit) const;
    std::uint32_t* piece(const HostKernel& build, std::uint32_t r, std::uint32_t tile);
    std::pair<std::uint64_t, std::uint64_t> units_of(const Run& run, std::uint32_t tile) const;
    std::uint32_t* tile_shared_of(const Kernel& kernel, std::uint32_t r);
    void finish_tile(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t tile,
                     const std::uint32_t* const* pieces, std::uint32_t count, std::uint32_t r);
    void run(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t r);
    void leave_piece(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t r,
                     std::uint32_t tile);
    void run_in_input_order(const HostKernel& build, const HostLaunch& launch, std::uint32_t r);
    void run_team_in_input_order(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch);
    void run_team(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch);
    std::vector<host::testing::TileUnits> recorded_runs() const;

    static constexpr std::size_t kPreparedThreads = std::size_t{1} << 15;
    static constexpr std::uint64_t kWordsPerLine = 16;  // 64-byte cache lines
    // Eight: a kernel can take that many units in one pass over its piece
    // (as the reduction's host builds do); 4 and 16 measured no faster.
    static constexpr std::uint64_t kUnitsPerVisit = 8;
    static constexpr std::size_t kTeamCopyBytes = std::size_t{1} << 20;
    // Input order from this many rows of the tiles' units per run: the read
    // is one stretch of memory per worker (and the stretch its member wrote
    // when the team copied the input in), but every tile takes a piece from
    // every run, and the caller joins them after the team (about 1 us for
    // the 64 tiles of 15 runs here). At 2^24 on 15 workers (17 rows each)
    // input order is faster; at 2^20 (one row each) tile order is, also
    // with that join.
    static constexpr std::uint64_t kInputOrderRows = 8;
    // Streams in flight per worker in input order: one read 2^24 on 2 workers
    // a third slower than four (the bench's layout_read_input_order ways).
    static constexpr std::uint64_t kStretches = 4;
    // Input order reads ahead (software prefetch) when each run's share of
    // the input is at most this, about what a core's caches hold here:
    // reduce at 2^24 on 15 workers (4.3 MiB a run) and at 2^20 on 2 (2 MiB)
    // ran 5-15 % faster so, while contiguous reads of 16 MiB a run or more,
    // which stream from memory, ran 5-45 % slower with prefetch.
    static constexpr std::size_t kReadAheadRunBytes = std::size_t{8} << 20;
    // A launch of few units takes fewer workers, each at least this many
    // units: a region's members cost more than the reads they would share,
    // and so does every member that a busy machine leaves waiting for a
    // processor. 128 of the reduction's units are 512 KiB, which one core
    // reads from its caches in about 3 us, about what starting a region of 8
    // costs here. Against 16 (15 allowed, medians of 2000): 2^16 on one worker
    // 2.83 us against 3.38 on 4, 2^18 on 2 3.58 against 6.58 on 15, 2^20 on
    // 8 7.25 against 8.36 on 15; 64 and 256 were slower at 2^20 or 2^18.
    static constexpr std::uint64_t kMinUnitsPerWorker = 128;

    static accelerator_limits host_limits();

    const std::string path_ = "host";
    std::string description_;
    const accelerator_limits limits_ = host_limits();
    std::mutex launch_mutex_;
    std::vector<std::uint32_t> tile_shared_;
    std::vector<std::vector<std::uint32_t>> pieces_;         // one per run
    std::vector<std::vector<const std::uint32_t*>> joined_;  // one per run: the pieces it joins
    std::vector<Run> runs_;
    std::vector<std::uint64_t> tile_starts_;            // tile_count + 1 of them
    std::vector<std::atomic<std::uint32_t>> arrivals_;  // per tile: runs done with it
    // The shape of the launch that runs_ and tile_starts_ were cut for: a
    // tile's units depend on nothing else.
    struct Shape {
        const HostKernel* build;
        std::uint32_t tile_count, threads;
        std::vector<std::byte> params;
    };
    Shape last_shape_{nullptr, 0, 0, {}};
    cpu::TeamPinning pinning_;
    std::uint32_t started_team_ = 0;
    bool input_order_ = false;  // the order the runs were cut in
};

}  // namespace pelkar::detail
