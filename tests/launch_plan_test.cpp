#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reduction/launch_plan.hpp"

namespace {

using pelkar::LaunchPlan;
using pelkar::plan_launch;

struct PlanCase {
    std::uint32_t n;
    std::uint32_t tile_size;
    std::uint32_t tile_count;
    bool pow2;
};

TEST(LaunchPlan, EdgeCases) {
    const PlanCase cases[] = {
        {1, 1, 1, false},           {2, 1, 1, true},           {3, 2, 1, false},
        {4, 2, 1, true},            {5, 4, 1, false},          {8, 4, 1, true},
        {9, 8, 1, false},           {512, 256, 1, true},       {513, 512, 1, false},
        {1023, 512, 1, false},      {1024, 512, 1, true},      {1025, 512, 2, false},
        {64512, 512, 63, false},    {64513, 512, 64, false},   {65536, 512, 64, true},
        {65537, 512, 64, false},    {16777216, 512, 64, true}, {2147483647, 512, 64, false},
        {1u << 30, 512, 64, true},
    };
    for (const PlanCase& c : cases) {
        const LaunchPlan plan = plan_launch(c.n);
        EXPECT_EQ(plan.tile_size, c.tile_size) << "n = " << c.n;
        EXPECT_EQ(plan.tile_count, c.tile_count) << "n = " << c.n;
        EXPECT_EQ(plan.pow2, c.pow2) << "n = " << c.n;
    }
}

// The properties that the kernels rely on, for one n.
void expect_plan_invariants(std::uint32_t n) {
    const LaunchPlan plan = plan_launch(n);
    const std::uint64_t tile = plan.tile_size, tiles = plan.tile_count, step = 2 * tile * tiles;
    ASSERT_TRUE(tile >= 1 && tile <= 512 && (tile & (tile - 1)) == 0) << "n = " << n;
    ASSERT_TRUE(tiles >= 1 && tiles <= 64) << "n = " << n;
    // No tile is planned whose first block lies wholly past n, unless capped.
    EXPECT_EQ(tiles, std::min<std::uint64_t>((n + 2 * tile - 1) / (2 * tile), 64)) << "n = " << n;
    if (n < 1024) {
        EXPECT_EQ(tiles, 1u) << "n = " << n;
        // The smallest power of two that is not below ceil(n / 2).
        const std::uint64_t half = (std::uint64_t{n} + 1) / 2;
        EXPECT_GE(tile, half) << "n = " << n;
        if (tile > 1) {
            EXPECT_LT(tile / 2, half) << "n = " << n;
        }
    } else {
        EXPECT_EQ(tile, 512u) << "n = " << n;
    }
    EXPECT_EQ(plan.pow2, n >= 2 && (n & (n - 1)) == 0) << "n = " << n;
    if (plan.pow2) {
        EXPECT_EQ(n % step, 0u) << "n = " << n;
    }
    // The loop index stays below 2^32.
    EXPECT_LE(n + step, std::uint64_t{1} << 32) << "n = " << n;
}

// Walks the launch thread by thread, as the kernel does, and counts how often
// each element is read.
void expect_every_element_covered_once(std::uint32_t n) {
    const LaunchPlan plan = plan_launch(n);
    const std::uint64_t tile = plan.tile_size, step = 2 * tile * plan.tile_count;
    std::vector<std::uint8_t> reads(n, 0);
    for (std::uint64_t t = 0; t < plan.tile_count; ++t)
        for (std::uint64_t l = 0; l < tile; ++l)
            for (std::uint64_t i = t * 2 * tile + l; i < n; i += step) {
                ++reads[i];
                if (plan.pow2 || i + tile < n) {
                    ASSERT_LT(i + tile, n) << "n = " << n << " reads past the input";
                    ++reads[i + tile];
                }
            }
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(reads[i], 1) << "n = " << n << ", element " << i;
}

TEST(LaunchPlan, InvariantsOverASweepOfSizes) {
    for (std::uint32_t n = 1; n <= 70000; ++n) expect_plan_invariants(n);
    for (std::uint32_t k = 17; k <= 31; ++k)
        for (std::uint64_t n : {(1ull << k) - 1, 1ull << k, (1ull << k) + 1})
            if (n <= 2147483647u) expect_plan_invariants(static_cast<std::uint32_t>(n));
    std::mt19937 random(2024);
    for (int k = 0; k < 10000; ++k)
        expect_plan_invariants(std::uniform_int_distribution<std::uint32_t>(1, 2147483647u)(random));
}

TEST(LaunchPlan, EveryElementIsCoveredOnce) {
    for (std::uint32_t n = 1; n <= 4096; ++n) expect_every_element_covered_once(n);
    for (std::uint32_t n : {64512u, 64513u, 65535u, 65536u, 65537u, 100000u, 1u << 20, (1u << 20) + 3})
        expect_every_element_covered_once(n);
}

}  // namespace
