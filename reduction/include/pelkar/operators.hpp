// The operators that a Reducer applies to a view, chosen at the call:
//   reducer.reduce(view, pelkar::min)            -> T
//   reducer.reduce(view, pelkar::min_position)   -> pelkar::indexed_value<T>
//   reducer.reduce(view, pelkar::widened_sum)    -> std::int64_t / std::uint64_t
// sum wraps modulo 2^bits for integers and is the exact sum for floats and
// doubles; widened_sum takes 32-bit integers only; min and max of floats and
// doubles are IEEE 754-2019 minimum and maximum (any NaN gives NaN, -0.0
// below +0.0); the positions are of the first element with the extreme value.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <concepts>
#include <cstdint>
#include <type_traits>

#include <pelkar/accel.hpp>

namespace pelkar {

enum class operation { sum, widened_sum, min, max, min_position, max_position };

// The value that names an operator at the call; one constant of each below.
template <operation Op>
struct reduce_operator {
    explicit reduce_operator() = default;
};
inline constexpr reduce_operator<operation::sum> sum{};
inline constexpr reduce_operator<operation::widened_sum> widened_sum{};
inline constexpr reduce_operator<operation::min> min{};
inline constexpr reduce_operator<operation::max> max{};
inline constexpr reduce_operator<operation::min_position> min_position{};
inline constexpr reduce_operator<operation::max_position> max_position{};

// An extreme and where it first occurs in the view (0 is the view's first element).
template <element_type T>
struct indexed_value {
    std::int64_t index;
    T value;
};

// Which operators a type takes: all but widened_sum, which only a 32-bit integer needs.
template <typename T, operation Op>
concept reducible_with = element_type<T> &&
    (Op != operation::widened_sum || std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t>);

template <typename T, operation Op>
using reduce_result_t =
    std::conditional_t<Op == operation::min_position || Op == operation::max_position, indexed_value<T>,
                       std::conditional_t<Op == operation::widened_sum,
                                          std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>, T>>;

}  // namespace pelkar
