// The built-in accelerator: device memory is host memory owned by the runtime,
// and a launch runs its tiles on the processor's cores through OpenMP.
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <pelkar/back_end/device.hpp>
#include <pelkar/cpu/team_pinning.hpp>
#include "checked_launch.hpp"
#include "hook_state.hpp"

namespace pelkar::detail {
namespace {

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

class HostBuffer final : public DeviceBuffer {
public:
    explicit HostBuffer(std::size_t size_bytes)
        : DeviceBuffer(size_bytes), alignment_(alignment_for(size_bytes)), words_(allocate(size_bytes, alignment_)) {}
    ~HostBuffer() override { ::operator delete(words_, alignment_); }

    std::uint32_t* words() const { return words_; }

private:
    // A buffer of a huge page or more starts on one and asks the kernel for
    // huge pages (a hint, where transparent huge pages are on at all): a large
    // array then costs a page fault per 2 MiB, not per 4 KiB, and its pages
    // map onto the caches the same way on every run.
    static std::align_val_t alignment_for(std::size_t size_bytes) {
        return std::align_val_t{size_bytes >= kHugePageBytes ? kHugePageBytes : kLineBytes};
    }

    static std::uint32_t* allocate(std::size_t size_bytes, std::align_val_t alignment) {
        void* memory = ::operator new(size_bytes, alignment, std::nothrow);
        if (memory == nullptr)
            throw runtime_exception("Host emulation: out of memory for a buffer of " + std::to_string(size_bytes) +
                                        " bytes.",
                                    kOutOfDeviceMemory);
#if defined(MADV_HUGEPAGE)
        if (alignment == std::align_val_t{kHugePageBytes})
            madvise(memory, size_bytes / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
#endif
        return static_cast<std::uint32_t*>(memory);
    }

    std::align_val_t alignment_;
    std::uint32_t* words_;
};

std::uint32_t* words_of(const Binding& binding) {
    if (binding.host) return reinterpret_cast<std::uint32_t*>(binding.host->base);
    return static_cast<const HostBuffer*>(binding.buffer)->words() + binding.offset_bytes / sizeof(std::uint32_t);
}

class HostDevice final : public Device {
public:
    HostDevice() : description_(description_of(requested_team())) {}

    // At most kTeamPerProcessor members for each processor this process may
    // run on: OpenMP takes OMP_NUM_THREADS unbounded, and libgomp, asked for
    // 2^31 - 1 threads, ends the program (the 32-bit build corrupts its heap).
    // A few per processor are still allowed, for who wants a team larger than
    // the machine on purpose.
    static constexpr std::uint32_t kTeamPerProcessor = 8;
    static std::uint32_t team_bound() {
        // Read once, as the team's pinning reads the processors once: each
        // omp_get_num_procs() asks the kernel for the process's affinity
        // (about 0.26 us here, half the fixed cost of a launch).
        static const std::uint32_t bound =
            static_cast<std::uint32_t>(std::max(1, omp_get_num_procs())) * kTeamPerProcessor;
        return bound;
    }
    static std::uint32_t asked_team() { return static_cast<std::uint32_t>(std::max(1, omp_get_max_threads())); }

    // The caller's OpenMP setting (OMP_NUM_THREADS, omp_set_num_threads)
    // sizes the team, so a program can hold the emulation to fewer cores.
    static std::uint32_t requested_team() { return std::min(asked_team(), team_bound()); }

    const std::string& path() const override { return path_; }
    const std::string& description() const override { return description_; }
    device_kind kind() const override { return device_kind::host_emulation; }
    const accelerator_limits& limits() const override {
        if (const auto* testing = limits_override()) return *testing;
        return limits_;
    }

    std::shared_ptr<DeviceBuffer> allocate(std::size_t size_bytes) override {
        check_injected_fault(host::testing::operation::allocation);
        return std::make_shared<HostBuffer>(size_bytes);
    }

    void write(DeviceBuffer& dst, std::size_t dst_offset, const void* src, std::size_t size_bytes) override {
        check_injected_fault(host::testing::operation::copy);
        copy_by_team(bytes_of(dst) + dst_offset, static_cast<const std::byte*>(src), size_bytes);
    }

    void read(const DeviceBuffer& src, std::size_t src_offset, void* dst, std::size_t size_bytes) override {
        check_injected_fault(host::testing::operation::copy);
        copy_by_team(static_cast<std::byte*>(dst), bytes_of(src) + src_offset, size_bytes);
    }

    void copy(const DeviceBuffer& src, std::size_t src_offset, DeviceBuffer& dst, std::size_t dst_offset,
              std::size_t size_bytes) override {
        check_injected_fault(host::testing::operation::copy);
        std::memmove(bytes_of(dst) + dst_offset, bytes_of(src) + src_offset, size_bytes);
    }

    // Starts the team and pins it, and makes the memory a launch works in,
    // so that the first launch costs what later ones do.
    void prepare(const Kernel& kernel) override {
        std::lock_guard lock(launch_mutex_);
        const std::uint32_t team = requested_team();
        const std::size_t tiles = std::max<std::size_t>(1, kPreparedThreads / kernel.tile_size);
        const HostKernel* const build = host_build_of(kernel);
        reserve(team, tiles, kernel.tile_shared_words);
        reserve_pieces(team, build ? tiles * build->piece_words : 0);
        if (team == started_team_ || team == 1) return;
        on_pinned_team(team, [](std::uint32_t, std::uint32_t) {});
        started_team_ = team;
    }

    // Runs to completion before it returns, writing host regions in place, so
    // synchronize() and forget() have nothing left to do.
    void launch(const LaunchRequest& request) override {
        const InjectedCorruption corrupt_when_chosen(words_of(request.bindings[1]));
        check_injected_fault(host::testing::operation::launch);
        HostLaunch launch{{words_of(request.bindings[0]), words_of(request.bindings[1])},
                          request.params.data(),
                          request.tile_count,
                          vector_path_for_launch()};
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
        const std::uint32_t threads = requested_team();
        if (!shaped_as_last(build, request, threads)) {
            last_shape_.build = nullptr;  // until the new cut is made
            reserve(threads, request.tile_count, kernel.tile_shared_words);
            reserve_pieces(threads, cut_runs(*build, launch, threads));
            last_shape_.params.assign(request.params.begin(), request.params.end());
            last_shape_.tile_count = request.tile_count;
            last_shape_.threads = threads;
            last_shape_.build = build;
        }
        if (recording_ranges()) note_ranges(recorded_runs());
        launch.read_ahead = input_order_ && request.bindings[0].size_bytes / runs_.size() <= kReadAheadRunBytes;

        if (input_order_)
            run_team_in_input_order(kernel, *build, launch);
        else
            run_team(kernel, *build, launch);
    }

    void synchronize(HostRegion&) override {}
    void forget(HostRegion&) noexcept override {}

private:
    // One run of units per worker, [first, last) in tile order, or in
    // input order (unit u being unit u / tile_count of tile u % tile_count).
    struct Run {
        std::uint64_t first, last;
        std::uint32_t first_tile, end_tile;  // the tiles it meets
    };

    static std::string description_of(std::uint32_t team) {
        return "pelkar host emulation (" + std::to_string(team) + (team == 1 ? " thread)" : " threads)");
    }

    static std::byte* bytes_of(const DeviceBuffer& buffer) {
        return reinterpret_cast<std::byte*>(static_cast<const HostBuffer&>(buffer).words());
    }

    // A large copy between host and device memory is shared by the team, each
    // member one contiguous part: it runs at the memory's speed, and the page
    // faults of fresh memory (most of making a large array) are taken by all
    // cores at once.
    void copy_by_team(std::byte* to, const std::byte* from, std::size_t size_bytes) {
        const std::uint32_t team = requested_team();
        if (team == 1 || size_bytes < kTeamCopyBytes) return void(std::memcpy(to, from, size_bytes));
        const std::lock_guard lock(launch_mutex_);
        on_pinned_team(team, [&](std::uint32_t member, std::uint32_t size) {
            // Whole cache lines each, in 64-bit arithmetic for the 32-bit build.
            const std::uint64_t lines = (std::uint64_t{size_bytes} + 63) / 64;
            const auto first =
                static_cast<std::size_t>(std::min<std::uint64_t>(size_bytes, lines * member / size * 64));
            const auto last =
                static_cast<std::size_t>(std::min<std::uint64_t>(size_bytes, lines * (member + 1) / size * 64));
            std::memcpy(to + first, from + first, last - first);
        });
    }

    // Runs body(member, members) on each member of a team of `team`, one
    // processor each (<pelkar/cpu/team_pinning.hpp>); OpenMP may give fewer members
    // than asked for. A team of one is the caller, with no region to start.
    template <typename Body>
    void on_pinned_team(std::uint32_t team, Body&& body) {
        if (team == 1) return body(0u, 1u);
        const cpu::TeamPinning::CallerPlacement placement(pinning_, team);
#pragma omp parallel num_threads(team)
        {
            const auto member = static_cast<std::uint32_t>(omp_get_thread_num());
            const auto size = static_cast<std::uint32_t>(omp_get_num_threads());
            if (pinning_.applies_to(size)) pinning_.pin_member(member);
            body(member, size);
        }
    }

    static std::uint32_t* line_aligned(std::uint32_t* words) {
        const auto misaligned = reinterpret_cast<std::uintptr_t>(words) % (kWordsPerLine * 4);
        return misaligned ? words + (kWordsPerLine * 4 - misaligned) / 4 : words;
    }

    // Grows, never shrinks, what a launch works in: after prepare() a launch
    // of up to kPreparedThreads threads allocates nothing.
    void reserve(std::uint32_t team, std::size_t tiles, std::uint32_t tile_shared_words) {
        if (runs_.capacity() < team) runs_.reserve(team);
        if (joined_.size() < team) joined_.resize(team);
        for (auto& joined : joined_)
            if (joined.size() < team) joined.resize(team);
        if (tile_starts_.size() < tiles + 1) tile_starts_.resize(tiles + 1);
        if (arrivals_.size() < tiles) arrivals_ = std::vector<std::atomic<std::uint32_t>>(tiles);
        // One line more, so that the first run's can start on a cache line.
        const std::size_t words = team * whole_lines(tile_shared_words) + kWordsPerLine;
        if (tile_shared_.size() < words) tile_shared_.resize(words);
    }
    void reserve_pieces(std::uint32_t team, std::size_t words) {
        if (pieces_.size() < team) pieces_.resize(team);
        // One line more, so that each worker's pieces start on a line of their own.
        for (auto& pieces : pieces_)
            if (pieces.size() < words + kWordsPerLine) pieces.resize(words + kWordsPerLine);
    }

    // Whether this launch is shaped as the last one (the same kernel build,
    // tile count, parameter block and team), so that its cut still holds.
    bool shaped_as_last(const HostKernel* build, const LaunchRequest& request, std::uint32_t threads) const {
        return last_shape_.build == build && last_shape_.tile_count == request.tile_count &&
               last_shape_.threads == threads && std::ranges::equal(last_shape_.params, request.params);
    }

    // Where each tile's units start in tile order, and one equal run of the
    // units per worker, on no more workers than have kMinUnitsPerWorker units
    // each: in input order when each run then holds kInputOrderRows rows of
    // the tiles' units or more, or when one worker takes a row or more, else
    // in tile order. One worker in input order takes a row of the tiles' units
    // per call of the kernel, where tile order takes each tile apart (reduce
    // at 2^16, one row of 64 tiles, 1.87 us against 2.58). The same runs on
    // every launch of the same shape. Returns the words of pieces that a
    // run needs.
    std::size_t cut_runs(const HostKernel& build, const HostLaunch& launch, std::uint32_t threads) {
        const std::uint32_t tiles = launch.tile_count;
        std::uint64_t* const starts = tile_starts_.data();
        starts[0] = 0;
        for (std::uint32_t t = 0; t < tiles; ++t) starts[t + 1] = starts[t] + build.tile_units(launch, t);
        const std::uint64_t units = starts[tiles];
        const auto team = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(threads, std::max<std::uint64_t>(units / kMinUnitsPerWorker, 1)));
        runs_.clear();
        // In input order a run's first row sets every tile's piece, so each run needs one at least.
        const std::uint64_t rows_per_run = units / team / tiles;
        input_order_ = tiles > 1 && rows_per_run >= (team == 1 ? 1 : kInputOrderRows);
        std::size_t longest = 0;
        for (std::uint32_t r = 0; r < team; ++r) {
            // floor(units * r / team) and the next one, without overflow
            const std::uint64_t first = units / team * r + units % team * r / team;
            const std::uint64_t last = r + 1 < team ? units / team * (r + 1) + units % team * (r + 1) / team : units;
            if (input_order_) {
                runs_.push_back({first, last, 0, tiles});  // a piece of every tile
                longest = tiles;
                continue;
            }
            // From the tile it starts inside (or an empty tile that starts
            // where it starts) to the last that starts before its end; the
            // last run also takes the empty tiles at the end.
            auto tile = static_cast<std::uint32_t>(std::lower_bound(starts, starts + tiles, first) - starts);
            if (tile > 0 && starts[tile] > first) --tile;
            const auto end_tile =
                r + 1 < team
                    ? static_cast<std::uint32_t>(std::lower_bound(starts + tile, starts + tiles, last) - starts)
                    : tiles;
            runs_.push_back({first, last, tile, end_tile});
            longest = std::max<std::size_t>(longest, end_tile - tile);
        }
        return longest * build.piece_words;
    }

    // The run that holds tile-order unit `unit`.
    std::uint32_t run_holding(std::uint64_t unit) const {
        const auto after = std::upper_bound(runs_.begin(), runs_.end(), unit,
                                            [](std::uint64_t u, const Run& run) { return u < run.first; });
        return static_cast<std::uint32_t>(after - runs_.begin()) - 1;
    }

    // Run r's piece of `tile`, one of the tiles it meets, in its worker's
    // memory: the pieces of consecutive tiles side by side, as one call of the
    // kernel takes them.
    std::uint32_t* piece(const HostKernel& build, std::uint32_t r, std::uint32_t tile) {
        return line_aligned(pieces_[r].data()) + std::size_t{tile - runs_[r].first_tile} * build.piece_words;
    }

    // Units [from, to) of `tile` that run r holds.
    std::pair<std::uint64_t, std::uint64_t> units_of(const Run& run, std::uint32_t tile) const {
        const std::uint64_t start = tile_starts_[tile], end = tile_starts_[tile + 1];
        return {std::clamp(run.first, start, end) - start, std::clamp(run.last, start, end) - start};
    }

    // A tile's tile-shared memory is in use only from the join of its pieces
    // to its end, which one worker runs at once, so each run has one tile's
    // worth, on lines of its own, for every tile it finishes, and it stays in
    // the worker's cache: reduce at 2^20 on 8 workers (8 tiles each) 7.4 us
    // against 7.7-7.8 with every tile's own in one array.
    static std::size_t whole_lines(std::uint32_t words) {
        return (words + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
    }
    std::uint32_t* tile_shared_of(const Kernel& kernel, std::uint32_t r) {
        return kernel.tile_shared_words ? line_aligned(tile_shared_.data()) + r * whole_lines(kernel.tile_shared_words)
                                        : nullptr;
    }

    // Runs the rest of `tile` on run r's worker, from the join of its pieces.
    void finish_tile(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t tile,
                     const std::uint32_t* const* pieces, std::uint32_t count, std::uint32_t r) {
        std::uint32_t* const tile_shared = tile_shared_of(kernel, r);
        build.join_pieces(launch, tile, pieces, count, tile_shared);
        if (build.after_first_barrier) build.after_first_barrier(launch, tile, tile_shared);
    }

    // Run r's units: its tiles in turn, kUnitsPerVisit units of each at a
    // time, so that the reads of one visit follow the last in memory where the
    // kernel lays the tiles' units side by side. The tiles of a visit go to
    // the kernel in as few calls as their units allow (a call costs about
    // what reading a few KiB does: reduce at 2^18, 32 tiles a run, 5.0 us
    // against 6.1 with a call per tile). A tile is done with right after
    // this run's last visit, while its piece is in the worker's cache.
    void run(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t r) {
        const Run& own = runs_[r];
        std::uint64_t from = std::numeric_limits<std::uint64_t>::max(), to = 0;
        for (std::uint32_t tile = own.first_tile; tile < own.end_tile; ++tile) {
            const auto [first, last] = units_of(own, tile);
            if (first < last)
                from = std::min(from, first), to = std::max(to, last);
            else
                finish_tile(kernel, build, launch, tile, nullptr, 0, r);  // an empty tile
        }
        for (std::uint64_t visit = from; visit < to; visit += kUnitsPerVisit)
            for (std::uint32_t tile = own.first_tile, end_tile; tile < own.end_tile; tile = end_tile) {
                // This tile and the next ones of which the run holds the same
                // units, in one call (of equal tiles, all but the run's first
                // and last).
                const auto units = units_of(own, tile);
                for (end_tile = tile + 1; end_tile < own.end_tile && units_of(own, end_tile) == units;) ++end_tile;
                const auto [first, last] = units;
                const std::uint64_t begin = std::max(visit, first), end = std::min(visit + kUnitsPerVisit, last);
                if (begin >= end) continue;
                build.accumulate_units(launch, tile, end_tile, begin, end, 1, piece(build, r, tile), begin > first);
                if (end == last)
                    for (std::uint32_t t = tile; t < end_tile; ++t) leave_piece(kernel, build, launch, r, t);
            }
    }

    // A tile that only run r meets is finished now; of a tile that several
    // runs share, each leaves its piece, and the last to arrive joins them
    // all and finishes it.
    void leave_piece(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t r,
                     std::uint32_t tile) {
        if (const Run& own = runs_[r]; tile_starts_[tile] >= own.first && tile_starts_[tile + 1] <= own.last) {
            const std::uint32_t* const lone = piece(build, r, tile);
            return finish_tile(kernel, build, launch, tile, &lone, 1, r);
        }
        const std::uint32_t first_run = run_holding(tile_starts_[tile]);
        const std::uint32_t last_run = run_holding(tile_starts_[tile + 1] - 1);
        const std::uint32_t count = last_run - first_run + 1;  // two or more
        // Releases this run's piece; the last arrival acquires all of them.
        if (arrivals_[tile].fetch_add(1, std::memory_order_acq_rel) + 1 != count) return;
        arrivals_[tile].store(0, std::memory_order_relaxed);  // the next launch starts after this region
        std::vector<const std::uint32_t*>& joined = joined_[r];
        for (std::uint32_t k = first_run; k <= last_run; ++k) joined[k - first_run] = piece(build, k, tile);
        finish_tile(kernel, build, launch, tile, joined.data(), count, r);
    }

    // Run r's units in input order: one stretch of memory, read as
    // kStretches stretches side by side, so that that many streams are in
    // flight on the worker's core, each unit into its tile's piece. The
    // stretches are whole rows of the tiles' units apart, so that one step
    // takes a unit of one tile from each, and one call of the kernel takes
    // the tiles of a row.
    void run_in_input_order(const HostKernel& build, const HostLaunch& launch, std::uint32_t r) {
        const Run& own = runs_[r];
        const std::uint64_t tiles = launch.tile_count;
        std::uint32_t* const pieces = line_aligned(pieces_[r].data());
        const std::uint64_t rows = (own.last - own.first) / tiles / kStretches;  // of each stretch
        const std::uint64_t split = own.first % tiles;                           // the tile the run starts at
        // Units [from, to) of the run in input order, a row's tiles per call.
        // Each tile is met first in the run's first `tiles` units, which set
        // its piece, so a call's tiles never straddle the run's first tile.
        const auto read = [&](std::uint64_t from, std::uint64_t to, std::uint64_t units_per_call, std::uint64_t step) {
            for (std::uint64_t u = from; u < to;) {
                const std::uint64_t tile = u % tiles;
                const std::uint64_t end_tile = std::min({tiles, tile + (to - u), tile < split ? split : tiles});
                const std::uint64_t unit = u / tiles;  // of the tile
                build.accumulate_units(launch, static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(end_tile),
                                       unit, unit + (units_per_call - 1) * step + 1, step,
                                       pieces + tile * build.piece_words, u >= own.first + tiles);
                u += end_tile - tile;
            }
        };
        read(own.first, own.first + rows * tiles, kStretches, rows);
        // What is left past the stretches, less than a row for each, one unit at a time.
        read(own.first + kStretches * rows * tiles, own.last, 1, 1);
    }

    // Runs in input order hold pieces of every tile: each member reads its
    // run, and once the team is done the caller joins every tile's pieces.
    // With pieces of a word, the 64 tiles of 15 runs are 60 cache lines, and
    // one core pulling them all is faster than the team meeting to join a
    // share each (reduce at 2^24 on 15 workers here 1.5-3 us faster).
    void run_team_in_input_order(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch) {
        const auto team = static_cast<std::uint32_t>(runs_.size());
        on_pinned_team(team, [&](std::uint32_t member, std::uint32_t size) {
            for (std::uint32_t r = member; r < team; r += size) run_in_input_order(build, launch, r);
        });
        // Each run's pieces lie in tile order: tile t's is t pieces on from
        // its first. The caller finishes the tiles in run 0's tile-shared
        // memory, its run being done.
        std::vector<const std::uint32_t*>& joined = joined_[0];
        for (std::uint32_t k = 0; k < team; ++k) joined[k] = line_aligned(pieces_[k].data());
        for (std::uint32_t t = 0; t < launch.tile_count; ++t) {
            finish_tile(kernel, build, launch, t, joined.data(), team, 0);
            for (std::uint32_t k = 0; k < team; ++k) joined[k] += build.piece_words;
        }
    }

    // Each member takes its run; no member waits for another, only the
    // region's end waits for all. A team smaller than asked for takes the
    // runs in turn.
    void run_team(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch) {
        const auto team = static_cast<std::uint32_t>(runs_.size());
        on_pinned_team(team, [&](std::uint32_t member, std::uint32_t size) {
            for (std::uint32_t r = member; r < team; r += size) run(kernel, build, launch, r);
        });
    }

    // The input each run read, for a test that checks the cut.
    std::vector<host::testing::TileUnits> recorded_runs() const {
        std::vector<host::testing::TileUnits> parts;
        if (input_order_) {
            const std::uint64_t tiles = last_shape_.tile_count;
            for (std::uint32_t r = 0; r < runs_.size(); ++r)
                for (std::uint32_t t = 0; t < tiles; ++t) {
                    // The tile's units k with first <= k * tiles + t < last.
                    const auto first_unit = [&](std::uint64_t u) { return u > t ? (u - t + tiles - 1) / tiles : 0; };
                    parts.push_back({r, t, first_unit(runs_[r].first), first_unit(runs_[r].last)});
                }
            return parts;
        }
        for (std::uint32_t r = 0; r < runs_.size(); ++r)
            for (std::uint32_t tile = runs_[r].first_tile; tile < runs_[r].end_tile; ++tile)
                if (const auto [first, last] = units_of(runs_[r], tile); first < last)
                    parts.push_back({r, tile, first, last});
        return parts;
    }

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

    // Tiles of any size, and buffers as large as the address space: the
    // emulation's memory is the host's.
    static accelerator_limits host_limits() {
        const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        const std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
        accelerator_limits limits{std::numeric_limits<std::uint32_t>::max(),
                                  std::numeric_limits<std::size_t>::max(),
                                  sizeof(std::uint32_t),
                                  std::numeric_limits<std::size_t>::max(),
                                  // A 32-bit build addresses no more than its address space.
                                  {{std::min<std::uint64_t>(memory, std::numeric_limits<std::size_t>::max()), true}}};
        limits.max_tile_count = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
        return limits;
    }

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

}  // namespace

namespace host {

// Nothing can fail here: the host emulation needs no driver. A team asked
// for beyond its bound is cut, and said so once.
std::vector<std::shared_ptr<Device>> find_devices(std::vector<std::string>& problems) {
    if (const std::uint32_t asked = HostDevice::asked_team(), bound = HostDevice::team_bound(); asked > bound)
        problems.push_back("host emulation: " + std::to_string(asked) +
                           " threads asked for (OMP_NUM_THREADS), more than " +
                           std::to_string(HostDevice::kTeamPerProcessor) + " for each of the " +
                           std::to_string(bound / HostDevice::kTeamPerProcessor) +
                           " processors this process may run on; the team has " + std::to_string(bound));
    return {std::make_shared<HostDevice>()};
}

}  // namespace host
}  // namespace pelkar::detail
