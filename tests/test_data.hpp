#pragma once

#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <vector>

namespace pelkar_test {

// Values from every part of the 32-bit range, so that sums wrap.
inline std::vector<std::uint32_t> random_values(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> values(count);
    for (auto& v : values) v = static_cast<std::uint32_t>(random());
    return values;
}

// The plain host sum, modulo 2^32.
inline std::uint32_t plain_sum(std::span<const std::uint32_t> values) {
    return std::accumulate(values.begin(), values.end(), std::uint32_t{0});
}

}  // namespace pelkar_test
