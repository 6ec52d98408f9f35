// Test hooks of the host emulation; the program never arms them.
//
// Injected faults make one chosen allocation, copy or launch fail, as a real
// device might, to show that every failure comes out as a runtime_exception of
// the operation that failed and that nothing is left behind.
//
// The checked mode runs every launch tile by tile on the calling thread, the
// threads of a tile in a shuffled order between barriers, with tile-shared
// memory filled with garbage at the start of each tile and every access to it
// watched: a race between two threads of a tile, a read of an entry that no
// thread wrote, or an index beyond the tile's memory fails the launch.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <pelkar/cpu/vector_width.hpp>

#include <pelkar/accel.hpp>

namespace pelkar::host::testing {

enum class operation { allocation, copy, launch };

// The k-th next call of `op` on the host emulation fails (k from 1); 0 disarms.
void fail_nth(operation op, int k);

// The k-th next launch on the host emulation (k from 1) runs, then has the
// first word of its binding 1 increased by one: a launch that sums wrong.
// 0 disarms.
void corrupt_nth_launch(int k);

// Launches after this run checked, their shuffles drawn from `seed` (printed
// with any failure); std::nullopt goes back to the fast mode.
void set_checked_mode(std::optional<std::uint32_t> seed);

// Launches after this run the kernels' baseline vector loops (x86 without
// AVX2), also where the processor has wider ones; false goes back to the widest.
void use_baseline_vectors(bool on);

// The vector loops that last ran in a kernel of the host emulation: "avx2" or
// "default" on x86, "neon" on aarch64, "plain" elsewhere.
const char* last_vector_path();

// What the workers of the last fast-mode launch were given: run `run` took
// units [first, last) of `tile` (in the order its threads visit them), in
// the order of the runs and then of the tiles; empty before record_ranges(true).
struct TileUnits {
    std::uint32_t run, tile;
    std::uint64_t first, last;
    friend bool operator==(const TileUnits&, const TileUnits&) = default;
};
void record_ranges(bool on);
std::vector<TileUnits> last_ranges();
// Whether that launch was cut in input order (each run one stretch of the
// input, a piece of every tile) rather than in tile order.
bool last_ranges_in_input_order();

// The host emulation reports `limits` in place of its own (std::nullopt goes
// back to its own), so that a test can give it a small device's limits: arrays
// made after this are laid out by them. Only while no other thread uses it.
void set_limits(std::optional<accelerator_limits> limits);

// How many calls of `op` the host emulation has begun since the program
// started, failed ones included.
int calls(operation op);

}  // namespace pelkar::host::testing
