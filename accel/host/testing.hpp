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

#include "cpu/vector_width.hpp"
#include <pelkar/accel.hpp>

namespace pelkar::host_testing {

enum class operation { allocation, copy, launch };

// The k-th next call of `op` on the host emulation fails (k from 1); 0 disarms.
void fail_nth(operation op, int k);

// Launches after this run checked, their shuffles drawn from `seed` (printed
// with any failure); std::nullopt goes back to the fast mode.
void set_checked_mode(std::optional<std::uint32_t> seed);

// Launches after this run the kernels' baseline vector loops (x86 without
// AVX2), also where the processor has wider ones; false goes back to the widest.
void use_baseline_vectors(bool on);

// The vector loops that last ran in a kernel of the host emulation: "avx2" or
// "default" on x86, "neon" on aarch64, "plain" elsewhere.
const char* last_vector_path();
// The host emulation reports `limits` in place of its own (std::nullopt goes
// back to its own), so that a test can give it a small device's limits: arrays
// made after this are laid out by them. Only while no other thread uses it.
void set_limits(std::optional<accelerator_limits> limits);

// How many calls of `op` the host emulation has begun since the program
// started, failed ones included.
int calls(operation op);

}  // namespace pelkar::host_testing

namespace pelkar::detail {

// Called by the host emulation at the start of each operation.
void check_injected_fault(host_testing::operation op);

// The seed of the checked mode, when it is on.
std::optional<std::uint32_t> checked_mode_seed();

// The vector loops a launch is to run: the processor's widest unless a test
// asked for the baseline.
cpu::VectorPath vector_path_for_launch();
// The limits set by host_testing::set_limits, or null.
const accelerator_limits* limits_override();

}  // namespace pelkar::detail
