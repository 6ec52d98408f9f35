/*
 * Holds the process-wide state behind the test hooks. A test sets it through host::testing, and
 * the emulation consults it through the detail functions at its allocations, copies and launches,
 * which then count the call, throw, or choose seed, vector path and limits. Counters and switches
 * are atomics; the recorded ranges and their order flag change together under one mutex.
 */
#include "testing.hpp"
#include "hook_state.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include <pelkar/accel.hpp>

namespace pelkar {
namespace {

// Calls still to go before the armed failure, per operation; 0 when disarmed.
std::atomic<int> countdown[3];
// Indexed like countdown by the enumerator's value, so a new operation needs a larger array in
// both.
std::atomic<int> begun[3];

std::optional<accelerator_limits> limits_set;
// Null or pointing into limits_set, which owns the value.
std::atomic<const accelerator_limits*> limits_in_force{nullptr};

std::atomic<int> corruption_countdown{0};

std::atomic<bool> checked{false};
std::atomic<std::uint32_t> next_checked_seed{0};
std::atomic<bool> baseline_vectors{false};

std::atomic<bool> recording{false};
std::mutex ranges_mutex;
std::vector<host::testing::TileUnits> recorded_ranges;
bool recorded_input_order = false;

const char* name_of(host::testing::operation op) {
    switch (op) {
    case host::testing::operation::allocation: return "allocation";
    case host::testing::operation::copy: return "copy";
    case host::testing::operation::launch: return "launch";
    }
    return "operation";
}

}  // namespace

void host::testing::fail_nth(operation op, int k) { countdown[static_cast<int>(op)] = k; }

void host::testing::corrupt_nth_launch(int k) { corruption_countdown = k; }

// With k = 3, three launches take 3, 2 and 1 in turn, and only the one that took 1 gets true; the
// count then rests at 0.
bool detail::injected_corruption_due() {
    int now = corruption_countdown.load();
    while (now > 0 && !corruption_countdown.compare_exchange_weak(now, now - 1)) {
    }
    return now == 1;
}

void host::testing::set_checked_mode(std::optional<std::uint32_t> seed) {
    next_checked_seed = seed.value_or(0);
    checked = seed.has_value();
}

void host::testing::use_baseline_vectors(bool on) { baseline_vectors = on; }

const char* host::testing::last_vector_path() { return cpu::name_of(cpu::last_path_run.load()); }

void host::testing::record_ranges(bool on) {
    recording = on;
    if (!on) {
        const std::lock_guard lock(ranges_mutex);
        recorded_ranges.clear();
    }
}

std::vector<host::testing::TileUnits> host::testing::last_ranges() {
    const std::lock_guard lock(ranges_mutex);
    return recorded_ranges;
}

bool host::testing::last_ranges_in_input_order() {
    const std::lock_guard lock(ranges_mutex);
    return recorded_input_order;
}

bool detail::recording_ranges() { return recording.load(std::memory_order_relaxed); }

void detail::note_ranges(std::vector<host::testing::TileUnits> ranges, bool input_order) {
    const std::lock_guard lock(ranges_mutex);
    recorded_ranges = std::move(ranges);
    recorded_input_order = input_order;
}

cpu::VectorPath detail::vector_path_for_launch() {
    return baseline_vectors.load(std::memory_order_relaxed) ? cpu::VectorPath::baseline : cpu::widest_path();
}

// The pointer is withdrawn before the value it points at is replaced, and set again only once the
// new one is whole.
void host::testing::set_limits(std::optional<accelerator_limits> limits) {
    limits_in_force = nullptr;
    limits_set = std::move(limits);
    if (limits_set) limits_in_force = &*limits_set;
}

int host::testing::calls(operation op) { return begun[static_cast<int>(op)].load(); }

const accelerator_limits* detail::limits_override() { return limits_in_force.load(); }

// Each checked launch draws from a seed of its own, so that the one printed
// with a failure replays exactly that launch.
std::optional<std::uint32_t> detail::checked_mode_seed() {
    if (!checked.load(std::memory_order_relaxed)) return std::nullopt;
    // Seed 7 gives the following launches 7, 8, 9; past the largest value it wraps to 0.
    return next_checked_seed++;
}

void detail::check_injected_fault(host::testing::operation op) {
    // Counted before the throw below, so that calls() includes failed operations.
    ++begun[static_cast<int>(op)];
    auto& left = countdown[static_cast<int>(op)];
    int now = left.load();
    // A failed exchange reloads now, so concurrent calls each take a different count and just one
    // sees 1.
    while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {
    }
    if (now == 1)
        throw runtime_exception(std::string("Host emulation: injected failure of this ") + name_of(op) + ".",
                                kUnspecifiedFailure);
}

}  // namespace pelkar
