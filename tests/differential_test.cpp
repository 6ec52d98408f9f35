// Random sizes and positions against the plain host sum, on every accelerator.
// Each case is drawn from its own seed, which a failure prints.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <pelkar/reducer.hpp>
#include "accelerators.hpp"
#include "test_data.hpp"

namespace {

constexpr std::uint32_t kMaxN = 1u << 22;
constexpr std::uint32_t kSlack = 4096;  // room for an input that starts late

// Random words with runs of 0xFFFFFFFF, which make partial sums wrap often.
std::vector<std::uint32_t> data_with_runs_of_ones(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> values(kMaxN + kSlack);
    for (std::size_t k = 0; k < values.size();) {
        const std::size_t run = std::uniform_int_distribution<std::size_t>(1, 3000)(random);
        const bool ones = random() % 3 == 0;
        for (std::size_t end = std::min(values.size(), k + run); k < end; ++k)
            values[k] = ones ? 0xFFFFFFFFu : static_cast<std::uint32_t>(random());
    }
    return values;
}

class DifferentialTest : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR(DifferentialTest);

TEST_P(DifferentialTest, RandomSizesAndPositionsMatchTheHostSum) {
    const auto values = data_with_runs_of_ones(20261222);
    pelkar::array data(static_cast<int>(values.size()), values, view());
    const pelkar::array_view<std::uint32_t> whole(data);
    pelkar::Reducer reducer(view());
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        // Half the cases small, where the tile size follows n.
        const std::uint32_t largest = seed % 2 ? 2048 : kMaxN;
        const auto n = std::uniform_int_distribution<std::uint32_t>(1, largest)(random);
        const auto position = std::uniform_int_distribution<std::uint32_t>(0, kSlack)(random);
        const auto expected = pelkar_test::plain_sum(std::span(values).subspan(position, n));
        EXPECT_EQ(reducer.reduce(whole.section(static_cast<int>(position), static_cast<int>(n))), expected)
            << "seed " << seed << ": n = " << n << ", position " << position;
    }
}

}  // namespace
