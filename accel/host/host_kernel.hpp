// The host emulation's form of a kernel build: what a kernel compiled for the
// host provides and what it sees of one launch. Private to the host emulation
// and to the kernels' host builds.
#pragma once

#include <cstdint>
#include <string_view>

#include <pelkar/kernel.hpp>
#include "cpu/vector_width.hpp"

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
// barrier. Until the first barrier the threads of a tile are independent, so
// that phase is handed over by ranges of threads, which the runtime may give to
// several workers at once (disjoint ranges of one tile). Everything after it
// runs for the whole tile on one worker. A host kernel keeps no private value
// across its first barrier: what it needs later it has stored in tile_shared.
struct HostKernel {
    // Threads [first, last) of `tile`, from the start to the first barrier.
    void (*until_first_barrier)(const HostLaunch& launch, std::uint32_t tile,
                                std::uint32_t first, std::uint32_t last,
                                std::uint32_t* tile_shared);
    // Every thread of `tile` from its first barrier to the end; null for a
    // kernel without barriers.
    void (*after_first_barrier)(const HostLaunch& launch, std::uint32_t tile,
                                std::uint32_t* tile_shared);

    // The checked mode: phase `phase` (0 up to the first barrier, then one
    // per barrier) of threads [first, last) of `tile`, with tile-shared memory
    // behind a watch. The same code as the two entries above.
    std::uint32_t phase_count;
    void (*checked_phase)(const HostLaunch& launch, std::uint32_t tile, std::uint32_t phase,
                          std::uint32_t first, std::uint32_t last, WatchedSharedMemory& tile_shared);
};

// The host build of `kernel`, or null when it has none.
inline const HostKernel* host_build_of(const Kernel& kernel) {
    const KernelBuild* build = kernel.build_for(kHostBackEnd);
    return build ? static_cast<const HostKernel*>(build->code) : nullptr;
}

}  // namespace pelkar
