// The float and double sum: the exact sum of the elements rounded once,
// against the tests' own exact reference (exact_reference.hpp), on every
// accelerator, and the same bits through every plan, team, tile count and
// split of the values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <pelkar/exact_sum.hpp>
#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "accelerators.hpp"
#include "exact_reference.hpp"

namespace {

using pelkar_test::exact_reference_sum;

template <typename T>
using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <typename T>
Bits<T> bits_of(T x) {
    return std::bit_cast<Bits<T>>(x);
}

// Bits, so that NaN equals NaN and -0.0 differs from +0.0.
template <typename T>
::testing::AssertionResult same_bits(T got, T expected) {
    if (bits_of(got) == bits_of(expected)) return ::testing::AssertionSuccess();
    const auto hex = [](auto bits) {
        std::ostringstream out;
        out << "0x" << std::hex << std::uppercase << +bits;
        return out.str();
    };
    std::ostringstream values;
    values << std::hexfloat << got << " (" << hex(bits_of(got)) << "), expected " << expected << " ("
           << hex(bits_of(expected)) << ")";
    return ::testing::AssertionFailure() << values.str();
}

template <typename T>
T sum_on(const pelkar::accelerator_view& on, const std::vector<T>& values) {
    pelkar::array data(static_cast<int>(values.size()), values, on);
    pelkar::Reducer reducer(on);
    return reducer.reduce(pelkar::array_view<T>(data));
}

// The distributions of random data: a plain sum goes wrong on each in its own way.
enum class Spread { uniform_positive, cancelling, wide_exponents };

template <typename T>
std::vector<T> random_data(Spread spread, std::size_t count, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::vector<T> values(count);
    constexpr int kDigits = std::numeric_limits<T>::digits;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t r = random();
        switch (spread) {
        case Spread::uniform_positive:  // [0, 1), every significand bit random
            values[i] = std::ldexp(static_cast<T>(r >> (64 - kDigits)), -kDigits);
            break;
        case Spread::cancelling:  // pairs that nearly cancel, of any sign and of sizes 2^-20 to 2^20
            if (i % 2 == 1) {
                values[i] = -values[i - 1] + std::ldexp(static_cast<T>(r % 1000), -30);
            } else {
                values[i] = std::ldexp(static_cast<T>(r >> (64 - kDigits)), static_cast<int>(r % 41) - 20 - kDigits);
                if (r & 1) values[i] = -values[i];
            }
            break;
        case Spread::wide_exponents: {  // random bits of any finite value, denormals included
            Bits<T> bits = static_cast<Bits<T>>(r);
            const int exponent_shift = kDigits - 1;
            const Bits<T> top = (Bits<T>{1} << (8 * sizeof(T) - 1 - exponent_shift)) - 1;       // the exponent mask
            if (((bits >> exponent_shift) & top) == top) bits ^= Bits<T>{1} << exponent_shift;  // no inf or NaN
            std::memcpy(&values[i], &bits, sizeof bits);
            break;
        }
        }
    }
    return values;
}

template <typename T>
struct NamedCase {
    const char* name;
    std::vector<T> values;
};

// What a plain sum gets wrong, and IEEE's special cases.
template <typename T>
std::vector<NamedCase<T>> named_cases() {
    using L = std::numeric_limits<T>;
    const T big = std::ldexp(T(1), L::digits);  // 2^24, 2^53: 1 more is lost in a plain sum
    const T ulp_half = std::ldexp(T(1), -L::digits);
    const T inf = L::infinity(), nan = L::quiet_NaN(), max = L::max(), tiny = L::denorm_min();
    std::vector<T> denormals, ties_up, max_many;
    for (int i = 1; i <= 3000; ++i) denormals.push_back(tiny * T(i % 7 + 1) * (i % 3 ? T(1) : T(-1)));
    for (int i = 0; i < 5000; ++i) max_many.push_back(max);
    return {
        {"big + 1 - big", {big, T(1), -big}},
        {"1e16-style cancellation", {T(1e16), T(1), T(-1e16), T(1), T(1e16), T(-1e16)}},
        {"huge cancellation", {max, T(1), -max, std::ldexp(T(1), -100), -std::ldexp(T(1), -100), T(3)}},
        {"tie rounds down to even", {T(1), ulp_half}},
        {"tie rounds up to even", {T(1) + 2 * ulp_half, ulp_half}},
        {"just past a tie", {T(1), ulp_half, tiny}},
        {"just short of a tie", {T(1), ulp_half, -tiny}},
        {"all denormals", denormals},
        {"smallest denormal", {tiny}},
        {"to the smallest normal", {L::min() - tiny, tiny}},
        {"overflow to +inf", max_many},
        {"max survives", {max, max, -max}},
        {"overflow to -inf", {-max, -max}},
        {"+inf", {T(1), inf, T(2)}},
        {"-inf", {-inf, T(1)}},
        {"+inf and -inf", {inf, T(1), -inf}},
        {"NaN first", {nan, T(1), T(2)}},
        {"NaN in the middle", {T(1), nan, T(2)}},
        {"NaN last", {T(1), T(2), -nan}},
        {"NaN and inf", {inf, nan}},
        {"only -0.0", {-T(0), -T(0), -T(0)}},
        {"-0.0 and +0.0", {-T(0), T(0)}},
        {"zero sum of nonzero values", {T(3), T(-3)}},
        {"zero sum of negatives and positives", {T(-1.5), T(-0.5), T(2)}},
        {"one negative value", {T(-1.25)}},
    };
}

template <typename T>
class ExactSumTest : public pelkar_test::OnEveryAccelerator {};

class FloatSum : public ExactSumTest<float> {};
class DoubleSum : public ExactSumTest<double> {};
PELKAR_ON_EVERY_ACCELERATOR_AND_TEAM(FloatSum);
PELKAR_ON_EVERY_ACCELERATOR_AND_TEAM(DoubleSum);

template <typename T>
void check_named_cases(const pelkar::accelerator_view& on) {
    for (const auto& c : named_cases<T>()) {
        const T expected = exact_reference_sum<T>(c.values);
        EXPECT_TRUE(same_bits(sum_on(on, c.values), expected)) << c.name;
    }
}

TEST_P(FloatSum, RoundsTheExactSumOnceInEveryNamedCase) { check_named_cases<float>(view()); }
TEST_P(DoubleSum, RoundsTheExactSumOnceInEveryNamedCase) { check_named_cases<double>(view()); }

// Sizes about one tile (64 threads), a thread's share (1,024 elements), the
// most tiles of a launch and beyond.
constexpr std::uint32_t kSizes[] = {1, 63, 64, 65, 1023, 1025, 65535, 65537, (1u << 20) + 3};

template <typename T>
void check_random_data(const pelkar::accelerator_view& on) {
    pelkar::Reducer reducer(on);
    for (const Spread spread : {Spread::uniform_positive, Spread::cancelling, Spread::wide_exponents}) {
        const auto values = random_data<T>(spread, kSizes[std::size(kSizes) - 1], 17 + static_cast<int>(spread));
        pelkar::array data(static_cast<int>(values.size()), values, on);
        for (const std::uint32_t n : kSizes) {
            const auto part = std::span(values).first(n);
            EXPECT_TRUE(same_bits(reducer.reduce(pelkar::array_view<T>(data).section(0, static_cast<int>(n))),
                                  exact_reference_sum<T>(part)))
                << "spread " << static_cast<int>(spread) << ", n = " << n;
        }
    }
}

TEST_P(FloatSum, MatchesTheReferenceOnRandomData) { check_random_data<float>(view()); }
TEST_P(DoubleSum, MatchesTheReferenceOnRandomData) { check_random_data<double>(view()); }

// Any split of the values into parts, each summed exactly and all added
// before one rounding, gives the bits of the whole: as the ranks of an MPI
// job combine their parts.
template <typename T>
void check_splits(const pelkar::accelerator_view& on, const std::vector<T>& values);

// Wide exponents, where the largest elements decide the sum, and small
// integers, whose sum is exact in T, so that every element counts.
template <typename T>
void check_splits(const pelkar::accelerator_view& on) {
    check_splits<T>(on, random_data<T>(Spread::wide_exponents, 100003, 5));
    std::vector<T> integers(100003);
    std::mt19937 random(9);
    for (T& v : integers) v = static_cast<T>(static_cast<int>(random() % 2001) - 1000);
    check_splits<T>(on, integers);
}

template <typename T>
void check_splits(const pelkar::accelerator_view& on, const std::vector<T>& values) {
    pelkar::array data(static_cast<int>(values.size()), values, on);
    const pelkar::array_view<T> whole(data);
    pelkar::Reducer reducer(on);
    const T expected = exact_reference_sum<T>(values);
    ASSERT_TRUE(same_bits(reducer.reduce(whole), expected));
    for (const std::vector<int>& cuts : {std::vector<int>{1}, {64, 1088}, {3, 50000, 50001, 99999}}) {
        pelkar::exact_sum<T> sum;
        int from = 0;
        for (const int cut : cuts) {
            sum += reducer.accumulate(whole.section(from, cut - from));
            from = cut;
        }
        sum += reducer.accumulate(whole.section(from, whole.get_extent() - from));
        EXPECT_TRUE(same_bits(sum.value(), expected)) << cuts.size() + 1 << " parts";
        // And as counts that another process added up.
        const auto counts = sum.to_counts();
        EXPECT_TRUE(same_bits(pelkar::exact_sum<T>::from_counts(counts).value(), expected));
    }
    // The fill-device plan does not change the float sums.
    pelkar::Reducer filling(on, pelkar::fill_device);
    EXPECT_TRUE(same_bits(filling.reduce(whole), expected));
}

TEST_P(FloatSum, GivesTheSameBitsForEverySplit) { check_splits<float>(view()); }
TEST_P(DoubleSum, GivesTheSameBitsForEverySplit) { check_splits<double>(view()); }

// A fixed data set (made by a formula written here, not by a library's
// generator) whose sums' bits are written down: a release that changes them
// fails here.
template <typename T>
std::vector<T> fixed_data() {
    std::vector<T> values(250007);
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (std::size_t i = 0; i < values.size(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto significand = static_cast<std::int64_t>(state >> 40) - (std::int64_t{1} << 23);
        values[i] = std::ldexp(static_cast<T>(significand), static_cast<int>((state >> 8) % 61) - 30);
    }
    return values;
}

TEST_P(FloatSum, KeepsTheBitsOfAFixedSum) {
    const float expected = std::bit_cast<float>(std::uint32_t{0xDC8230B4});
    ASSERT_TRUE(same_bits(exact_reference_sum<float>(fixed_data<float>()), expected));
    EXPECT_TRUE(same_bits(sum_on(view(), fixed_data<float>()), expected));
}
TEST_P(DoubleSum, KeepsTheBitsOfAFixedSum) {
    const double expected = std::bit_cast<double>(std::uint64_t{0xC390461688BD6B8C});
    ASSERT_TRUE(same_bits(exact_reference_sum<double>(fixed_data<double>()), expected));
    EXPECT_TRUE(same_bits(sum_on(view(), fixed_data<double>()), expected));
}

// The host's own exact_sum, element by element: the same rounding as the
// devices' tiles take.
template <typename T>
void check_added_on_the_host() {
    for (const auto& c : named_cases<T>()) {
        pelkar::exact_sum<T> sum;
        for (const T x : c.values) sum.add(x);
        EXPECT_TRUE(same_bits(sum.value(), exact_reference_sum<T>(c.values))) << c.name;
    }
    const auto values = random_data<T>(Spread::wide_exponents, 20000, 8);
    pelkar::exact_sum<T> sum;
    for (const T x : values) sum.add(x);
    EXPECT_TRUE(same_bits(sum.value(), exact_reference_sum<T>(values)));
}

TEST(ExactSum, AddsElementsOnTheHostToTheSameBits) {
    check_added_on_the_host<float>();
    check_added_on_the_host<double>();
}

TEST(ExactSum, OfNoElementsIsPositiveZero) {
    EXPECT_TRUE(same_bits(pelkar::exact_sum<float>{}.value(), 0.0f));
    EXPECT_TRUE(same_bits(pelkar::exact_sum<double>{}.value(), 0.0));
}

// Arrays in pieces (a small binding, as on a small GPU): one launch per
// piece, the pieces' sums added exactly.
TEST(ExactSumOnTheHost, SumsAViewOfManyPiecesToTheSameBits) {
    pelkar::accelerator_limits small = pelkar::accelerator("host").get_limits();
    small.max_binding_bytes = 4096;
    small.binding_alignment = 256;
    pelkar::host::testing::set_limits(small);
    const auto floats = random_data<float>(Spread::cancelling, 10007, 3);
    const auto doubles = random_data<double>(Spread::wide_exponents, 10007, 4);
    const pelkar::accelerator_view on = pelkar::accelerator("host").get_default_view();
    pelkar::array float_data(static_cast<int>(floats.size()), floats, on);
    pelkar::array double_data(static_cast<int>(doubles.size()), doubles, on);
    ASSERT_LT(pelkar::array_view<double>(double_data).bindable_extent(), 1000);
    pelkar::Reducer reducer(on);
    EXPECT_TRUE(same_bits(reducer.reduce(pelkar::array_view<float>(float_data)), exact_reference_sum<float>(floats)));
    EXPECT_TRUE(
        same_bits(reducer.reduce(pelkar::array_view<double>(double_data)), exact_reference_sum<double>(doubles)));
    EXPECT_TRUE(same_bits(reducer.reduce(pelkar::array_view<double>(double_data).section(500, 5000)),
                          exact_reference_sum<double>(std::span(doubles).subspan(500, 5000))));
    pelkar::host::testing::set_limits(std::nullopt);
}

}  // namespace
