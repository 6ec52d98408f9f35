// What the test hooks of testing.hpp have set, as the host emulation reads it
// at each operation. Private to the host emulation.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/cpu/vector_width.hpp>
#include "testing.hpp"

namespace pelkar::detail {

// Called by the host emulation at the start of each operation.
void check_injected_fault(host::testing::operation op);

// Whether this launch is the one that corrupt_nth_launch() chose.
bool injected_corruption_due();

// Held through a launch of the host emulation: corrupts `output` as the
// launch leaves, when the launch is the chosen one and has not failed.
class InjectedCorruption {
public:
    explicit InjectedCorruption(std::uint32_t* output) : output_(injected_corruption_due() ? output : nullptr) {}
    ~InjectedCorruption() {
        if (output_ && std::uncaught_exceptions() == 0) ++*output_;
    }
    InjectedCorruption(const InjectedCorruption&) = delete;
    InjectedCorruption& operator=(const InjectedCorruption&) = delete;

private:
    std::uint32_t* output_;
};

// The seed of the checked mode, when it is on.
std::optional<std::uint32_t> checked_mode_seed();

// Called with each fast-mode launch's ranges while a test records them.
bool recording_ranges();
void note_ranges(std::vector<host::testing::TileUnits> ranges, bool input_order);

// The vector loops a launch is to run: the processor's widest unless a test
// asked for the baseline.
cpu::VectorPath vector_path_for_launch();

// The limits set by host::testing::set_limits, or null.
const accelerator_limits* limits_override();

}  // namespace pelkar::detail
