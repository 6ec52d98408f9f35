// The exact sum of float or double values, and its one rounding: the value
// a float or double reduce() returns, the same bits whatever adds the
// elements up, in whatever order and on whatever device.
//
// An element is an integer multiple of the smallest denormal, so a sum of
// them is an integer too: exact_sum holds it in fixed-point limbs
// (<pelkar/exact_sum_layout.h>) and counts what no integer holds (NaN, the
// infinities, whether every element was -0.0). Sums combine exactly, in any
// order, and value() rounds the total once to nearest, ties to even.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include <pelkar/exact_sum_layout.h>

namespace pelkar {

template <typename T>
concept exactly_summed = std::same_as<T, float> || std::same_as<T, double>;

template <exactly_summed T>
class exact_sum {
public:
    static constexpr std::size_t kLimbs =
        std::same_as<T, double> ? PELKAR_EXACT_DOUBLE_LIMBS : PELKAR_EXACT_FLOAT_LIMBS;
    // What a launch leaves per tile (the limbs as word pairs, then flags).
    static constexpr std::size_t kTileWords = PELKAR_EXACT_TILE_WORDS(kLimbs);
    // The limbs, then the counts of NaNs, +inf, -inf, -0.0 and the other
    // elements: what a sum is sent as to be combined elsewhere (MPI), as
    // 64-bit integers that add up exactly.
    static constexpr std::size_t kCounts = kLimbs + 5;

    // The sum of no elements: +0.0.
    exact_sum() = default;

    // One more element.
    void add(T element);
    // The elements of another sum.
    exact_sum& operator+=(const exact_sum& other);
    // What a launch left for one tile (kTileWords words).
    void add_tile(std::span<const std::uint32_t, kTileWords> words);

    // The exact sum rounded once to nearest, ties to even: NaN (the one quiet
    // NaN) if any element was NaN or both infinities occur, else the infinity
    // that occurs, else the rounded value, overflowing to an infinity; a zero
    // sum is +0.0 unless every element (at least one) was -0.0.
    T value() const;

    std::array<std::int64_t, kCounts> to_counts() const;
    // The sum whose counts another process added up (by MPI_SUM of to_counts()).
    static exact_sum from_counts(std::span<const std::int64_t, kCounts> counts);

private:
    // Moves every limb's carry up, leaving limbs 0 to kLimbs - 2 in [0, 2^32)
    // and the sign in the top one.
    void normalize();

    std::array<std::int64_t, kLimbs> limbs_{};
    std::int64_t nans_ = 0, positive_infinities_ = 0, negative_infinities_ = 0;
    std::int64_t negative_zeros_ = 0, others_ = 0;
};

extern template class exact_sum<float>;
extern template class exact_sum<double>;

}  // namespace pelkar
