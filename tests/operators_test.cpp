// min, max, their positions and the integer sums of every element type, on
// every accelerator, against plain loops written here: one table of cases per
// type (sizes about a tile and a vector, the extreme first, in the middle,
// last and in the tail, ties, the types' edge values).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "accelerators.hpp"

namespace {

template <typename T>
struct NamedCase {
    std::string name;
    std::vector<T> values;
};

// The plain loops: IEEE 754-2019 minimum and maximum for floats (the first
// NaN decides both, -0.0 below +0.0), the first index of the extreme.
template <typename T>
bool orders_below(T a, T b) {
    if constexpr (std::is_floating_point_v<T>)
        if (a == b) return std::signbit(a) && !std::signbit(b);
    return a < b;
}

template <typename T>
std::pair<std::int64_t, std::int64_t> reference_positions(const std::vector<T>& v) {
    if constexpr (std::is_floating_point_v<T>)
        for (std::size_t i = 0; i < v.size(); ++i)
            if (std::isnan(v[i])) return {static_cast<std::int64_t>(i), static_cast<std::int64_t>(i)};
    std::size_t low = 0, high = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (orders_below(v[i], v[low])) low = i;
        if (orders_below(v[high], v[i])) high = i;
    }
    return {static_cast<std::int64_t>(low), static_cast<std::int64_t>(high)};
}

template <typename T>
::testing::AssertionResult same_value(T got, T expected) {
    if constexpr (std::is_floating_point_v<T>) {
        // Bits, so that -0.0 differs from +0.0; any NaN for a NaN.
        using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        if (std::isnan(expected) ? std::isnan(got) : std::bit_cast<Bits>(got) == std::bit_cast<Bits>(expected))
            return ::testing::AssertionSuccess();
    } else if (got == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hexfloat << +got << ", expected " << +expected;
}

// Values well inside the type's range, so that an extreme planted among them decides.
template <typename T>
std::vector<T> moderate_values(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::vector<T> v(n);
    for (T& x : v) {
        const auto r = static_cast<std::int64_t>(random() % 2001) - 1000;
        x = std::is_signed_v<T> ? static_cast<T>(r) : static_cast<T>(r + 1001);
        if constexpr (std::is_floating_point_v<T>) x /= T(8);
    }
    return v;
}

// Random bits of the whole type (no NaN), where sums carry between words
// and 64-bit keys differ in either word.
template <typename T>
std::vector<T> full_range_values(std::size_t n, std::uint32_t seed, bool same_high_word) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    std::mt19937_64 random(seed);
    std::vector<T> v(n);
    for (T& x : v) {
        auto bits = static_cast<Bits>(random());
        if constexpr (sizeof(T) == 8)
            if (same_high_word) bits = (bits & 0xFFFFFFFFu) | (Bits{0x40000000} << 32);
        if constexpr (std::is_floating_point_v<T>) {
            const T f = std::bit_cast<T>(bits);
            if (std::isnan(f)) bits ^= Bits{1} << (std::numeric_limits<T>::digits - 1);  // an exponent bit: no NaN
        }
        x = std::bit_cast<T>(bits);
    }
    return v;
}

// Sizes about a tile (64 threads), a four-word vector and many tiles.
constexpr std::size_t kSizes[] = {1, 3, 64, 65, 1027, 70001};

template <typename T>
std::vector<NamedCase<T>> cases() {
    using L = std::numeric_limits<T>;
    std::vector<NamedCase<T>> all;
    for (const std::size_t n : kSizes) {
        // The minimum at p and the maximum at the mirrored place, each once
        // more further on: the first must win. n - 1 is in the tail when n
        // is no multiple of a vector.
        for (const std::size_t p : {std::size_t{0}, n / 2, n - 1}) {
            auto v = moderate_values<T>(n, static_cast<std::uint32_t>(n + p));
            const std::size_t q = n - 1 - p;
            v[p] = T(-3000);
            if constexpr (std::is_unsigned_v<T>) v[p] = T(0);
            v[q] = T(3000);
            if (p + 1 < n && (p + 1 + n) / 2 != q) v[(p + 1 + n) / 2] = v[p];
            if (q + 1 < n && (q + 1 + n) / 2 != p) v[(q + 1 + n) / 2] = v[q];
            all.push_back({"n " + std::to_string(n) + ", min at " + std::to_string(p), v});
        }
    }
    all.push_back({"all equal", std::vector<T>(1000, T(7))});
    all.push_back({"full range", full_range_values<T>(20011, 3, false)});
    all.push_back({"full range, one high word", full_range_values<T>(20011, 4, true)});
    // The type's own extremes among others, twice each.
    std::vector<T> edges = moderate_values<T>(4099, 5);
    edges[17] = edges[4000] = L::lowest();
    edges[2] = edges[4098] = L::max();
    edges[100] = T(0);
    all.push_back({"lowest and max", edges});
    std::vector<T> all_max(3001, L::max());
    all_max[2999] = L::max() - 1;
    all.push_back({"max everywhere but once", all_max});
    if constexpr (std::is_integral_v<T>) {
        // Sums past the type's width: a 32-bit widened sum past 2^32 in magnitude.
        all.push_back({"many lowest", std::vector<T>(70001, L::lowest())});
        all.push_back({"many max", std::vector<T>(70001, L::max())});
    } else {
        const T inf = L::infinity(), nan = L::quiet_NaN(), tiny = L::denorm_min();
        all.push_back({"+0.0 then -0.0", {T(0), -T(0), T(0), -T(0)}});
        all.push_back({"-0.0 then +0.0", {-T(0), T(0)}});
        all.push_back({"infinities", {T(1), inf, -inf, T(2), inf, -inf}});
        all.push_back({"denormals", {tiny, -tiny, 2 * tiny, T(0), -2 * tiny, -T(0), 2 * tiny}});
        for (const std::size_t at : {std::size_t{0}, std::size_t{2050}, std::size_t{4098}}) {
            std::vector<T> v = moderate_values<T>(4099, 6);
            v[at] = at == 2050 ? -nan : nan;
            v[at / 2 + 1] = -inf;
            v[4098 - at / 2] = inf;
            if (at != 4098) v[4098] = nan;
            all.push_back({"NaN at " + std::to_string(at), v});
        }
    }
    return all;
}

template <typename T>
void check_every_case(const pelkar::accelerator_view& on) {
    pelkar::Reducer reducer(on);
    for (const NamedCase<T>& c : cases<T>()) {
        SCOPED_TRACE(c.name);
        pelkar::array data(static_cast<int>(c.values.size()), c.values, on);
        const pelkar::array_view<T> view(data);
        const auto [low, high] = reference_positions(c.values);
        EXPECT_TRUE(same_value(reducer.reduce(view, pelkar::min), c.values[low]));
        EXPECT_TRUE(same_value(reducer.reduce(view, pelkar::max), c.values[high]));
        const pelkar::indexed_value<T> min_at = reducer.reduce(view, pelkar::min_position);
        const pelkar::indexed_value<T> max_at = reducer.reduce(view, pelkar::max_position);
        EXPECT_EQ(min_at.index, low);
        EXPECT_TRUE(same_value(min_at.value, c.values[low]));
        EXPECT_EQ(max_at.index, high);
        EXPECT_TRUE(same_value(max_at.value, c.values[high]));
        // A section that starts past a vector's first word and ends before its last.
        if (c.values.size() >= 3) {
            const std::vector<T> inner(c.values.begin() + 1, c.values.end() - 1);
            const auto [inner_low, inner_high] = reference_positions(inner);
            const auto section = view.section(1, static_cast<int>(inner.size()));
            EXPECT_EQ(reducer.reduce(section, pelkar::min_position).index, inner_low);
            EXPECT_EQ(reducer.reduce(section, pelkar::max_position).index, inner_high);
        }
        if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            U wrapped = 0;
            for (const T x : c.values) wrapped += static_cast<U>(x);
            EXPECT_EQ(reducer.reduce(view, pelkar::sum), static_cast<T>(wrapped));
            if constexpr (sizeof(T) == 4) {
                using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
                Wide widened = 0;
                for (const T x : c.values) widened += x;
                EXPECT_EQ(reducer.reduce(view, pelkar::widened_sum), widened);
            }
        }
    }
}

class Operators : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR_AND_TEAM(Operators);

TEST_P(Operators, MatchAPlainLoopForInt32) { check_every_case<std::int32_t>(view()); }
TEST_P(Operators, MatchAPlainLoopForUint32) { check_every_case<std::uint32_t>(view()); }
TEST_P(Operators, MatchAPlainLoopForInt64) { check_every_case<std::int64_t>(view()); }
TEST_P(Operators, MatchAPlainLoopForUint64) { check_every_case<std::uint64_t>(view()); }
TEST_P(Operators, MatchAPlainLoopForFloat) { check_every_case<float>(view()); }
TEST_P(Operators, MatchAPlainLoopForDouble) { check_every_case<double>(view()); }

// No value exists in a view of no elements (a moved-from one): the extremes
// refuse it, the sums are 0.
TEST(OperatorsOnTheHost, RefuseTheExtremesOfNoElements) {
    const pelkar::accelerator_view on = pelkar::accelerator("host").get_default_view();
    pelkar::array data(10, std::vector<std::int64_t>(10, 4), on);
    pelkar::array_view<std::int64_t> view(data);
    const pelkar::array_view<std::int64_t> moved = std::move(view);
    ASSERT_EQ(view.get_extent(), 0);
    pelkar::Reducer reducer(on);
    try {
        reducer.reduce(view, pelkar::min_position);
        ADD_FAILURE() << "no refusal";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument);
        EXPECT_NE(std::string(e.what()).find("no elements"), std::string::npos) << e.what();
    }
    EXPECT_THROW(reducer.reduce(view, pelkar::max), pelkar::runtime_exception);
    EXPECT_EQ(reducer.reduce(view, pelkar::sum), 0);
    EXPECT_EQ(reducer.reduce(moved, pelkar::sum), 40);
}

// A view in pieces (a small binding): each piece's positions count from its
// place in the view, and the first piece's extreme beats an equal later one.
TEST(OperatorsOnTheHost, FindThePositionAcrossPieces) {
    pelkar::accelerator_limits small = pelkar::accelerator("host").get_limits();
    small.max_binding_bytes = 4096;
    small.binding_alignment = 256;
    pelkar::host::testing::set_limits(small);
    const pelkar::accelerator_view on = pelkar::accelerator("host").get_default_view();
    std::vector<std::uint64_t> values = moderate_values<std::uint64_t>(5000, 8);
    values[1500] = values[4200] = 1u << 20;
    values[2600] = values[700] = 0;
    pelkar::array data(static_cast<int>(values.size()), values, on);
    const pelkar::array_view<std::uint64_t> view(data);
    ASSERT_LT(view.bindable_extent(), 1000);
    pelkar::Reducer reducer(on);
    const auto high = reducer.reduce(view, pelkar::max_position);
    const auto low = reducer.reduce(view.section(1000, 3000), pelkar::min_position);
    std::uint64_t total = 0;
    for (const auto x : values) total += x;
    const std::uint64_t summed = reducer.reduce(view, pelkar::sum);
    pelkar::host::testing::set_limits(std::nullopt);
    EXPECT_EQ(high.index, 1500);
    EXPECT_EQ(high.value, 1u << 20);
    EXPECT_EQ(low.index, 1600);
    EXPECT_EQ(low.value, 0u);
    EXPECT_EQ(summed, total);
}

}  // namespace
