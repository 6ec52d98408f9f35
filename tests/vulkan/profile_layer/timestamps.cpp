/*
 * Turns real nanoseconds into the counter values of a profile's GPU. The clock found by the
 * profile's key gives the tick length and counter width that the conversion uses. Two environment
 * variables can replace the reported period and the ticks themselves; text that does not parse as
 * a whole number or period counts as unset.
 */
#include "timestamps.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace pelkar_profile_layer {
namespace {

// Counters of the kind such parts have: an integrated GPU's 12 MHz counter
// in 36 bits, a 19.2 MHz and a 26 MHz SoC counter in 48 bits, a desktop
// GPU's nanoseconds in 64 bits.
constexpr std::array<std::pair<std::string_view, TimestampClock>, 5> kClocks{{
    {"minimum", {83.333336f, 36}},
    {"raspberry_pi", {52.083332f, 48}},
    {"discrete", {1.0f, 64}},
    {"mali", {38.461540f, 48}},
    {"non_coherent", {38.461540f, 48}},
}};

// Shifting a 64-bit value by 64 is undefined, so full-width counters take their own branch.
std::uint64_t mask_of(std::uint32_t bits) { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }

}  // namespace

const TimestampClock& timestamp_clock(const Profile& profile) {
    // Static, since callers get a reference to it; it serves keys that have no row in the table.
    static constexpr TimestampClock kNanoseconds{1.0f, 64};
    for (const auto& [key, clock] : kClocks)
        if (key == profile.key) return clock;
    return kNanoseconds;
}

float reported_period(const TimestampClock& clock) {
    const char* text = std::getenv("PELKAR_DEVICE_PROFILE_TIMESTAMP_PERIOD");
    if (!text || !*text) return clock.period_ns;
    char* end = nullptr;
    const float period = std::strtof(text, &end);
    // When nothing parses, `end` stays at the non-empty text's start, so this one test also
    // catches that case.
    return *end == '\0' ? period : clock.period_ns;
}

std::optional<std::uint64_t> fixed_ticks_from_environment() {
    const char* text = std::getenv("PELKAR_DEVICE_PROFILE_TICKS");
    if (!text || !*text) return std::nullopt;
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), ticks);
    // A sign, trailing characters or a value beyond 64 bits all give nullopt.
    if (error != std::errc{} || *end != '\0') return std::nullopt;
    return ticks;
}

std::uint64_t reported_ticks(const TimestampClock& clock, double real_ns, std::uint32_t query,
                             std::optional<std::uint64_t> fixed_ticks) {
    const std::uint64_t mask = mask_of(clock.valid_bits);
    if (fixed_ticks) {
        // With 36 bits and K = 1000, start is 2^36 - 500 and the odd query, masked, reads 500. The
        // + 1 comes last, and the mask turns 2^36 into 0 when K / 2 is 0.
        const std::uint64_t start = (mask - *fixed_ticks / 2 + 1) & mask;
        return (query % 2 == 0 ? start : start + *fixed_ticks) & mask;
    }
    // Part ticks are dropped: 100 ns at 83.333336 ns a tick reads as 1.
    return static_cast<std::uint64_t>(real_ns / clock.period_ns) & mask;
}

}  // namespace pelkar_profile_layer
