// The host emulation's launches: the cut of a launch's units among the team,
// in tile order or in input order, and the runs that read them.
#include <algorithm>
#include <limits>
#include <string>

#include "checked_launch.hpp"
#include "hook_state.hpp"
#include "host_device.hpp"

namespace pelkar::detail {

// Runs to completion before it returns, writing host regions in place, so
// synchronize() and forget() have nothing left to do.
void HostDevice::launch(const LaunchRequest& request) {
    const InjectedCorruption corrupt_when_chosen(words_of(request.bindings[1]));
    check_injected_fault(host::testing::operation::launch);
    HostLaunch launch{{words_of(request.bindings[0]), words_of(request.bindings[1])},
                      request.params.data(),
                      request.tile_count,
                      vector_path_for_launch()};
    const Kernel& kernel = request.kernel;
    const HostKernel* const build = &build_of(kernel);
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
    if (recording_ranges()) note_ranges(recorded_runs(), input_order_);
    launch.read_ahead = input_order_ && request.bindings[0].size_bytes / runs_.size() <= kReadAheadRunBytes;

    if (input_order_)
        run_team_in_input_order(kernel, *build, launch);
    else
        run_team(kernel, *build, launch);
}

std::uint32_t* HostDevice::line_aligned(std::uint32_t* words) {
    const auto misaligned = reinterpret_cast<std::uintptr_t>(words) % (kWordsPerLine * 4);
    return misaligned ? words + (kWordsPerLine * 4 - misaligned) / 4 : words;
}

// Whether this launch is shaped as the last one (the same kernel build,
// tile count, parameter block and team), so that its cut still holds.
bool HostDevice::shaped_as_last(const HostKernel* build, const LaunchRequest& request, std::uint32_t threads) const {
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
std::size_t HostDevice::cut_runs(const HostKernel& build, const HostLaunch& launch, std::uint32_t threads) {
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
            r + 1 < team ? static_cast<std::uint32_t>(std::lower_bound(starts + tile, starts + tiles, last) - starts)
                         : tiles;
        runs_.push_back({first, last, tile, end_tile});
        longest = std::max<std::size_t>(longest, end_tile - tile);
    }
    return longest * build.piece_words;
}

// The run that holds tile-order unit `unit`.
std::uint32_t HostDevice::run_holding(std::uint64_t unit) const {
    const auto after = std::upper_bound(runs_.begin(), runs_.end(), unit,
                                        [](std::uint64_t u, const Run& run) { return u < run.first; });
    return static_cast<std::uint32_t>(after - runs_.begin()) - 1;
}

// Run r's piece of `tile`, one of the tiles it meets, in its worker's
// memory: the pieces of consecutive tiles side by side, as one call of the
// kernel takes them.
std::uint32_t* HostDevice::piece(const HostKernel& build, std::uint32_t r, std::uint32_t tile) {
    return line_aligned(pieces_[r].data()) + std::size_t{tile - runs_[r].first_tile} * build.piece_words;
}

// Units [from, to) of `tile` that run r holds.
std::pair<std::uint64_t, std::uint64_t> HostDevice::units_of(const Run& run, std::uint32_t tile) const {
    const std::uint64_t start = tile_starts_[tile], end = tile_starts_[tile + 1];
    return {std::clamp(run.first, start, end) - start, std::clamp(run.last, start, end) - start};
}

// A tile's tile-shared memory is in use only from the join of its pieces
// to its end, which one worker runs at once, so each run has one tile's
// worth, on lines of its own, for every tile it finishes, and it stays in
// the worker's cache: reduce at 2^20 on 8 workers (8 tiles each) 7.4 us
// against 7.7-7.8 with every tile's own in one array.
std::uint32_t* HostDevice::tile_shared_of(const Kernel& kernel, std::uint32_t r) {
    return kernel.tile_shared_words ? line_aligned(tile_shared_.data()) + r * whole_lines(kernel.tile_shared_words)
                                    : nullptr;
}

// Runs the rest of `tile` on run r's worker, from the join of its pieces.
void HostDevice::finish_tile(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch,
                             std::uint32_t tile, const std::uint32_t* const* pieces, std::uint32_t count,
                             std::uint32_t r) {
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
void HostDevice::run(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t r) {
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
void HostDevice::leave_piece(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch, std::uint32_t r,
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
void HostDevice::run_in_input_order(const HostKernel& build, const HostLaunch& launch, std::uint32_t r) {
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
            build.accumulate_units(launch, static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(end_tile), unit,
                                   unit + (units_per_call - 1) * step + 1, step, pieces + tile * build.piece_words,
                                   u >= own.first + tiles);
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
void HostDevice::run_team_in_input_order(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch) {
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
void HostDevice::run_team(const Kernel& kernel, const HostKernel& build, const HostLaunch& launch) {
    const auto team = static_cast<std::uint32_t>(runs_.size());
    on_pinned_team(team, [&](std::uint32_t member, std::uint32_t size) {
        for (std::uint32_t r = member; r < team; r += size) run(kernel, build, launch, r);
    });
}

// The input each run read, for a test that checks the cut.
std::vector<host::testing::TileUnits> HostDevice::recorded_runs() const {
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

}  // namespace pelkar::detail
