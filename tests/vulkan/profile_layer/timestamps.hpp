#pragma once
// Timestamps as a profile's GPU counts them. Lavapipe counts nanoseconds in
// 64 bits, which hides mistakes in the scale of a tick and in the wrap of a
// counter; real GPUs count ticks of tens of nanoseconds in 36 or 48 bits.

#include "config.hpp"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>

namespace pelkar_profile_layer {

struct TimestampClock {
    float period_ns;           // reported as timestampPeriod
    std::uint32_t valid_bits;  // reported as each queue family's timestampValidBits, if the real one has any
};

const TimestampClock& timestamp_clock(const Profile& profile);

// The timestampPeriod reported: the clock's, or the value of
// PELKAR_DEVICE_PROFILE_TIMESTAMP_PERIOD, read with the device's limits,
// for a driver that reports a period no time can be read from (0). Queries
// are still translated with the clock's own period.
float reported_period(const TimestampClock& clock);

// PELKAR_DEVICE_PROFILE_TICKS=K, read at vkCreateDevice: each even-numbered
// query of a timestamp pool then reads as K / 2 ticks before the counter
// wraps, and the odd one after it as K ticks later, so that each pair of
// queries (the start and end of a piece of work) spans a known count with a
// wrap inside. Unset: the real time, in the profile's ticks and bits.
std::optional<std::uint64_t> fixed_ticks_from_environment();

std::uint64_t reported_ticks(const TimestampClock& clock, double real_ns, std::uint32_t query,
                             std::optional<std::uint64_t> fixed_ticks);

}  // namespace pelkar_profile_layer
