// The host emulation's form of a kernel build: what a kernel compiled for the
// host provides and what it sees of one launch. Private to the host emulation
// and to the kernels' host builds.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <pelkar/cpu/vector_width.hpp>
#include <pelkar/kernel.hpp>

namespace pelkar {

// The back-end name of the host emulation's kernel builds; the build's code
// is a HostKernel.
inline constexpr std::string_view kHostBackEnd = "host";

// What the host build of a kernel sees of one launch.
struct HostLaunch {
    std::uint32_t* bindings[2];  // element 0 of the buffers bound as 0 and 1
    const void* params;          // the parameter block, as handed to launch()
    std::uint32_t tile_count;
    cpu::VectorPath vector_path;  // what the kernel's vector loops are built for
    // Whether the first phase should ask for its input some way ahead of its
    // reads (software prefetch). Set where each worker's run is small enough
    // to stay in the caches: there it was measured faster, on a run that
    // streams from memory slower.
    bool read_ahead = false;
};

// Tile-shared memory as the checked mode of the host emulation hands it to a
// kernel: every read and write is seen, so that a race between the threads of
// a tile (or a read of an entry no thread wrote) fails the launch. A host
// kernel indexes it exactly as it indexes a plain pointer in the fast mode.
class WatchedSharedMemory {
public:
    class Entry {
    public:
        operator std::uint32_t() const { return memory_.read(index_); }
        Entry& operator=(std::uint32_t value) {
            memory_.write(index_, value);
            return *this;
        }
        Entry& operator+=(std::uint32_t value) { return *this = memory_.read(index_) + value; }

    private:
        friend class WatchedSharedMemory;
        Entry(WatchedSharedMemory& memory, std::uint32_t index) : memory_(memory), index_(index) {}
        WatchedSharedMemory& memory_;
        std::uint32_t index_;
    };

    Entry operator[](std::uint32_t index) { return Entry(*this, index); }

    virtual std::uint32_t read(std::uint32_t index) = 0;
    virtual void write(std::uint32_t index, std::uint32_t value) = 0;

protected:
    WatchedSharedMemory() = default;
    ~WatchedSharedMemory() = default;
};

// The host build of a kernel, cut at the kernel's first tile barrier.
//
// The host emulation runs a tile's threads one after another from barrier to
// barrier. Until the first barrier a thread reads the input and keeps its
// result private, so that phase is handed over by units of the input: unit k
// of tile t lies where the tiles take the input's units in turn, as a
// grid-stride loop does (the input's unit k * tile_count + t), and
// tile_units() says how many each tile has. Each worker takes one equal run
// of the units (the same run on every launch of the same shape, so that it
// stays in that worker's caches), in one of two orders. In tile order (tile
// 0's units, then tile 1's, ...) a worker visits its tiles in turn a few units
// of each at a time; a tile whose units one worker holds is finished by it, and
// of a tile shared by neighbouring runs the last of its workers to finish joins
// the pieces. In input order, taken when every run holds many rows of the
// tiles' units, a worker reads one stretch of memory, and every run holds a
// piece of every tile: once the team is done, the calling thread joins every
// tile's pieces. Everything from the first barrier on runs for the whole tile
// on one worker. A host kernel keeps no private value across its first
// barrier: what it needs later it has stored in tile_shared.
struct HostKernel {
    // Units of the input that `tile`'s threads read before the first barrier;
    // a function of the parameter block and the tile count alone.
    std::uint64_t (*tile_units)(const HostLaunch& launch, std::uint32_t tile);
    // Words of what the first phase leaves of a tile: one per thread, or
    // fewer where the phases after it only combine the threads' values, so
    // that the kernel may keep them combined as it goes (a piece small
    // enough to stay in a register while it takes the units).
    std::uint32_t piece_words;
    // The first phase of each tile t in [first_tile, end_tile) over its units
    // first, first + step, first + 2 step, ... below last (step >= 1): adds to
    // t's piece, pieces + (t - first_tile) * piece_words, what those units
    // give, or unless `add` sets it to that. Consecutive tiles' units lie side
    // by side in the input, so that one call can read a row of them.
    void (*accumulate_units)(const HostLaunch& launch, std::uint32_t first_tile, std::uint32_t end_tile,
                             std::uint64_t first, std::uint64_t last, std::uint64_t step, std::uint32_t* pieces,
                             bool add);
    // The first phase's end for `tile`: the sum of `count` pieces that
    // together cover all its units, stored in tile_shared (the tile's own
    // tile_shared_words) as after_first_barrier goes on from it.
    void (*join_pieces)(const HostLaunch& launch, std::uint32_t tile, const std::uint32_t* const* pieces,
                        std::uint32_t count, std::uint32_t* tile_shared);
    // Every thread of `tile` from its first barrier to the end; null for a
    // kernel without barriers.
    void (*after_first_barrier)(const HostLaunch& launch, std::uint32_t tile, std::uint32_t* tile_shared);

    // The checked mode: phase `phase` (0 up to the first barrier, then one
    // per barrier) of threads [first, last) of `tile`, with tile-shared memory
    // behind a watch. The same per-thread sums as the entries above, thread
    // by thread.
    std::uint32_t phase_count;
    void (*checked_phase)(const HostLaunch& launch, std::uint32_t tile, std::uint32_t phase, std::uint32_t first,
                          std::uint32_t last, WatchedSharedMemory& tile_shared);
};

// The host build of `kernel`, or null when it has none.
inline const HostKernel* host_build_of(const Kernel& kernel) {
    const KernelBuild* build = kernel.build_for(kHostBackEnd);
    return build ? static_cast<const HostKernel*>(build->code) : nullptr;
}

}  // namespace pelkar
