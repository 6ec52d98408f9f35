// How a Reducer made with pelkar::fill_device shapes its launches: enough
// tiles to keep the device's memory busy, each thread with several vector
// loads in flight, and the tiles' sums finished on the host.
#pragma once

#include <algorithm>
#include <cstdint>

#include <pelkar/accel.hpp>

#include "kernel_instances.hpp"

namespace pelkar {

// Vectors of four words per trip of a thread's loop (kVectorsPerTrip in
// reduce_kernel.comp): 64 bytes in flight per thread.
inline constexpr std::uint32_t kFillBytesPerThread = 64;
// Where the device reports its cores: the threads one core keeps resident on
// the GPUs of today (2,048 on NVIDIA's SMs and AMD's CUs).
inline constexpr std::uint32_t kFillThreadsPerComputeUnit = 2048;
// Where it does not: 2^18 threads, 16 MiB in flight, five times bandwidth x
// latency (Little's law) of a 3 TB/s part at 1 us. Fewer would do for a GPU,
// but lavapipe, which runs tiles on the host's cores, read at 2^16 threads
// 2-3 times slower than at 2^18 (the bench's device_read ways); a small part
// pays only a thousand tile sums for it.
inline constexpr std::uint32_t kFillBytesInFlight = 16u << 20;
// No thread takes more trips than this, far inside lavapipe's 65,535 loop
// iterations, whatever n a binding holds.
inline constexpr std::uint32_t kFillMaxTrips = 16384;
// The most words one launch reads, however much a binding holds (more than
// Vulkan's 2^32 - 1 bytes: an OpenCL allocation, the host emulation's
// memory); a longer view is launched in parts (launch_parts.hpp).
inline constexpr std::uint64_t kMaxLaunchWords = 0x7FFFFFFF;

struct FillShape {
    std::uint32_t tile_size;     // one of kFillTileSizes; 0: the device keeps the default plan
    bool subgroup;               // the subgroup tree, else the tile-shared one
    std::uint32_t device_tiles;  // the tiles that fill the device
};

// The threads that fill the device: from its core count where known, else
// from the bytes that bandwidth x latency asks for.
constexpr std::uint64_t fill_threads(const accelerator_limits& limits) {
    return limits.compute_units > 0 ? std::uint64_t{limits.compute_units} * kFillThreadsPerComputeUnit
                                    : std::uint64_t{kFillBytesInFlight} / kFillBytesPerThread;
}

// From the accelerator's limits: the largest fill tile size up to 256 that
// the device runs, the subgroup tree where the device adds across subgroups
// in compute shaders, and tiles from its core count where known, else from
// the bytes that bandwidth x latency asks for.
constexpr FillShape fill_shape(const accelerator_limits& limits) {
    FillShape shape{0, false, 0};
    for (const std::uint32_t tile_size : kFillTileSizes)  // largest first
        if (tile_size <= limits.max_tile_size) {
            shape.tile_size = tile_size;
            break;
        }
    if (shape.tile_size == 0) return shape;
    shape.subgroup = limits.subgroup_arithmetic;
    const std::uint64_t threads = fill_threads(limits);
    shape.device_tiles = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(threads / shape.tile_size, 1, std::max<std::uint32_t>(limits.max_tile_count, 1)));
    return shape;
}

// Vectors of one full trip of a thread's loop.
inline constexpr std::uint32_t kFillVectorsPerTrip = kFillBytesPerThread / 16;

// The tiles of one launch over n words: those that fill the device, no more
// than give each thread one full trip (a thread with less has fewer bytes in
// flight, so more threads would add tile sums, not reads), and enough that
// no thread takes more than kFillMaxTrips trips.
constexpr std::uint32_t fill_tile_count(std::uint64_t n, const FillShape& shape) {
    const std::uint64_t vectors = std::max<std::uint64_t>(n / 4, 1);
    const std::uint64_t per_tile_trip = std::uint64_t{shape.tile_size} * kFillVectorsPerTrip;
    const std::uint64_t useful = (vectors + per_tile_trip - 1) / per_tile_trip;
    const std::uint64_t per_tile_most = std::uint64_t{shape.tile_size} * kFillMaxTrips;
    const std::uint64_t fewest = (vectors + per_tile_most - 1) / per_tile_most;
    return static_cast<std::uint32_t>(std::max(std::min<std::uint64_t>(shape.device_tiles, useful), fewest));
}

// The most tiles any launch of the shape has: the tile sums' buffer.
constexpr std::uint32_t fill_max_tiles(const FillShape& shape) { return fill_tile_count(kMaxLaunchWords, shape); }

}  // namespace pelkar
