#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "reduction/fill_plan.hpp"
#include "reduction/launch_plan.hpp"

namespace {

using pelkar::LaunchPlan;
using pelkar::plan_launch;

// One row of a table: n goes in, the other three fields are what plan_launch must answer.
struct PlanCase {
    std::uint32_t n;
    std::uint32_t tile_size;
    std::uint32_t tile_count;
    // False for n = 1, though 1 is a power of two: its only element has no partner at i +
    // tile_size.
    bool pow2;
};

TEST(LaunchPlan, EdgeCases) {
    // The rows sit on both sides of each change. With tiles of 512, one tile spans 1024 elements,
    // so 1024 takes one tile and 1025 two; 64512 is 63 * 1024, so one more element brings the 64th
    // tile. Beyond 65536 the count stays at 64 and the threads loop instead.
    const PlanCase cases[] = {
        {1, 1, 1, false},          {2, 1, 1, true},           {3, 2, 1, false},
        {4, 2, 1, true},           {5, 4, 1, false},          {8, 4, 1, true},
        {9, 8, 1, false},          {512, 256, 1, true},       {513, 512, 1, false},
        {1023, 512, 1, false},     {1024, 512, 1, true},      {1025, 512, 2, false},
        {64512, 512, 63, false},   {64513, 512, 64, false},   {65536, 512, 64, true},
        {65537, 512, 64, false},   {16777216, 512, 64, true}, {2147483647, 512, 64, false},
        {1u << 30, 512, 64, true},
    };
    for (const PlanCase& c : cases) {
        const LaunchPlan plan = plan_launch(c.n);
        EXPECT_EQ(plan.tile_size, c.tile_size) << "n = " << c.n;
        EXPECT_EQ(plan.tile_count, c.tile_count) << "n = " << c.n;
        EXPECT_EQ(plan.pow2, c.pow2) << "n = " << c.n;
    }
}

// A device that allows fewer than 512 threads per tile: the same table with
// the thresholds at twice its cap. Where 512 fits, the plan is the one above.
TEST(LaunchPlan, EdgeCasesUnderSmallerCaps) {
    struct CappedCase {
        std::uint32_t cap;
        PlanCase expected;
    };
    // With a cap of 256 a tile spans 512 elements: 512 still fits one tile, 513 needs two, and 64
    // tiles are full at 32768. A cap of 1 leaves tiles of one thread, each spanning two elements,
    // so n = 3 takes two of them.
    const CappedCase cases[] = {
        {256, {1, 1, 1, false}},
        {256, {2, 1, 1, true}},
        {256, {511, 256, 1, false}},
        {256, {512, 256, 1, true}},
        {256, {513, 256, 2, false}},
        {256, {1024, 256, 2, true}},
        {256, {32767, 256, 64, false}},
        {256, {32768, 256, 64, true}},
        {256, {32769, 256, 64, false}},
        {256, {16777216, 256, 64, true}},
        {256, {2147483647, 256, 64, false}},
        {128, {1, 1, 1, false}},
        {128, {255, 128, 1, false}},
        {128, {256, 128, 1, true}},
        {128, {257, 128, 2, false}},
        {128, {16384, 128, 64, true}},
        {128, {16385, 128, 64, false}},
        {128, {16777216, 128, 64, true}},
        {128, {2147483647, 128, 64, false}},
        {1, {1, 1, 1, false}},
        {1, {2, 1, 1, true}},
        {1, {3, 1, 2, false}},
        {1, {1u << 20, 1, 64, true}},
    };
    for (const auto& [cap, c] : cases) {
        const LaunchPlan plan = plan_launch(c.n, cap);
        EXPECT_EQ(plan.tile_size, c.tile_size) << "cap " << cap << ", n = " << c.n;
        EXPECT_EQ(plan.tile_count, c.tile_count) << "cap " << cap << ", n = " << c.n;
        EXPECT_EQ(plan.pow2, c.pow2) << "cap " << cap << ", n = " << c.n;
    }
    // An explicit cap of 512 must give the same plan as leaving the argument out.
    for (std::uint32_t n : {1u, 3u, 1023u, 1024u, 65537u, 16777216u, 2147483647u}) {
        const LaunchPlan capped = plan_launch(n, 512), plain = plan_launch(n);
        EXPECT_TRUE(capped.tile_size == plain.tile_size && capped.tile_count == plain.tile_count &&
                    capped.pow2 == plain.pow2)
            << "n = " << n;
    }
}

// A device's own limit gives the largest tile size of the table within it.
TEST(LaunchPlan, CapIsTheLargestTableTileWithinTheDevice) {
    // A limit between two powers of two rounds down, 384 to 256 and 100 to 64, and anything above
    // 512 stays at 512. A limit of 0 gives 0, which is no usable tile size.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0xFFFFFFFFu, 512}, {1024, 512}, {512, 512}, {511, 256}, {384, 256},
        {256, 256},         {128, 128},  {100, 64},  {1, 1},     {0, 0}};
    for (auto [device_max, cap] : cases) EXPECT_EQ(pelkar::tile_size_cap(device_max), cap) << device_max;
}

// The properties that the kernels rely on, for one n.
void expect_plan_invariants(std::uint32_t n, std::uint32_t cap = 512) {
    const LaunchPlan plan = plan_launch(n, cap);
    const std::uint64_t tile = plan.tile_size, tiles = plan.tile_count, step = 2 * tile * tiles;
    // Fatal, because the checks below divide by 2 * tile and by step, and a zero in either would
    // end the program instead of failing the test.
    ASSERT_TRUE(tile >= 1 && tile <= cap && (tile & (tile - 1)) == 0) << "n = " << n << ", cap " << cap;
    ASSERT_TRUE(tiles >= 1 && tiles <= 64) << "n = " << n << ", cap " << cap;
    // No tile is planned whose first block lies wholly past n, unless capped.
    EXPECT_EQ(tiles, std::min<std::uint64_t>((n + 2 * tile - 1) / (2 * tile), 64)) << "n = " << n;
    // Below 2 * cap a single tile is enough, and its size follows n. For n = 513 the half is 257,
    // so the tile is 512: 256 threads with two elements each would leave one element out.
    if (n < 2 * cap) {
        EXPECT_EQ(tiles, 1u) << "n = " << n;
        // The smallest power of two that is not below ceil(n / 2).
        const std::uint64_t half = (std::uint64_t{n} + 1) / 2;
        EXPECT_GE(tile, half) << "n = " << n;
        if (tile > 1) {
            // Rules out a tile twice as large as needed, which the check above would let through.
            EXPECT_LT(tile / 2, half) << "n = " << n;
        }
    } else {
        EXPECT_EQ(tile, cap) << "n = " << n;
    }
    EXPECT_EQ(plan.pow2, n >= 2 && (n & (n - 1)) == 0) << "n = " << n;
    // With pow2 set, a thread may read i + tile without comparing it to n. That holds only if n is
    // a whole number of steps: for n = 2048 and cap 512, two tiles give a step of 2048, and every
    // thread reads exactly one pair.
    if (plan.pow2) {
        EXPECT_EQ(n % (2 * tile), 0u) << "n = " << n << ", cap " << cap;
        EXPECT_EQ(n % step, 0u) << "n = " << n << ", cap " << cap;
    }
    // The loop index stays below 2^32.
    EXPECT_LE(n + step, std::uint64_t{1} << 32) << "n = " << n;
}

// Walks the launch thread by thread, as the kernel does, and counts how often
// each element is read.
void expect_every_element_covered_once(std::uint32_t n, std::uint32_t cap = 512) {
    // Thread l of tile t starts at t * 2 * tile + l, reads that element and the one a tile further
    // on, then jumps by step. For n = 5 the plan is one tile of 4: threads 0 to 3 read elements 0
    // to 3, and only thread 0 finds a partner, element 4.
    const LaunchPlan plan = plan_launch(n, cap);
    const std::uint64_t tile = plan.tile_size, step = 2 * tile * plan.tile_count;
    std::vector<std::uint8_t> reads(n, 0);
    for (std::uint64_t t = 0; t < plan.tile_count; ++t)
        for (std::uint64_t l = 0; l < tile; ++l)
            for (std::uint64_t i = t * 2 * tile + l; i < n; i += step) {
                ++reads[i];
                // A pow2 plan skips the bound check here, so the assertion inside must come before
                // the count is raised; otherwise a wrong plan would write past the end of reads.
                if (plan.pow2 || i + tile < n) {
                    ASSERT_LT(i + tile, n) << "n = " << n << " reads past the input";
                    ++reads[i + tile];
                }
            }
    // A count of 0 is an element left out of the sum, 2 one added twice.
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(reads[i], 1) << "n = " << n << ", element " << i;
}

TEST(LaunchPlan, InvariantsOverASweepOfSizes) {
    // Reaches past 65536, where all 64 tiles are full and threads start to take a second trip.
    for (std::uint32_t n = 1; n <= 70000; ++n) expect_plan_invariants(n);
    // Starts at 2^17 since the sweep above has passed 2^16. For k = 31 only 2^31 - 1 is within the
    // limit on n; the other two are skipped.
    for (std::uint32_t k = 17; k <= 31; ++k)
        for (std::uint64_t n : {(1ull << k) - 1, 1ull << k, (1ull << k) + 1})
            if (n <= 2147483647u) expect_plan_invariants(static_cast<std::uint32_t>(n));
    // A fixed seed, so that a failing n comes up again on the next run.
    std::mt19937 random(2024);
    for (int k = 0; k < 10000; ++k)
        expect_plan_invariants(std::uniform_int_distribution<std::uint32_t>(1, 2147483647u)(random));
}

TEST(LaunchPlan, InvariantsUnderEveryCap) {
    std::mt19937 random(2025);
    for (std::uint32_t cap : {256u, 128u, 64u, 8u, 1u}) {
        for (std::uint32_t n = 1; n <= 20000; ++n) expect_plan_invariants(n, cap);
        for (std::uint32_t k = 1; k <= 31; ++k)
            for (std::uint64_t n : {(1ull << k) - 1, 1ull << k, (1ull << k) + 1})
                if (n <= 2147483647u) expect_plan_invariants(static_cast<std::uint32_t>(n), cap);
        for (int k = 0; k < 2000; ++k)
            expect_plan_invariants(std::uniform_int_distribution<std::uint32_t>(1, 2147483647u)(random), cap);
        for (std::uint32_t n = 1; n <= 1100; ++n) expect_every_element_covered_once(n, cap);
        // 2 * cap * 64 is the step of a full launch: at that size each thread makes one trip, and
        // one element more sends the first thread round again.
        for (std::uint32_t n : {2 * cap * 64 - 1, 2 * cap * 64, 2 * cap * 64 + 1, 1u << 20, (1u << 20) + 3})
            expect_every_element_covered_once(n, cap);
    }
}

TEST(LaunchPlan, EveryElementIsCoveredOnce) {
    for (std::uint32_t n = 1; n <= 4096; ++n) expect_every_element_covered_once(n);
    // 2^20 is 16 trips of 65536 elements; with 3 more, three threads make a 17th trip and find no
    // partner there.
    for (std::uint32_t n : {64512u, 64513u, 65535u, 65536u, 65537u, 100000u, 1u << 20, (1u << 20) + 3})
        expect_every_element_covered_once(n);
}

// The fill-device plan on devices of every class: a tile size it has, the
// subgroup tree only where the device has subgroup arithmetic, tiles from
// the core count where known; and for every n up to a view's largest extent
// (what an OpenCL binding may hold), at least one tile, no more than the device launches or the tile sums'
// buffer holds, and no thread past kFillMaxTrips trips (lavapipe's loops end
// at 65,535 iterations).
TEST(FillPlan, FitsEveryDeviceAndEverySize) {
    struct Device {
        const char* name;
        std::uint32_t max_tile_size, max_tile_count, subgroup_size;
        bool arithmetic;
        std::uint32_t compute_units;
        std::uint32_t tile_size, device_tiles;
    };
    const Device devices[] = {
        {"Vulkan minimum", 128, 65535, 1, false, 0, 128, 2048},
        {"lavapipe", 1024, 65535, 8, true, 0, 256, 1024},
        {"a 128-SM GPU", 1024, 2147483647, 32, true, 128, 256, 1024},
        {"a 16-core Mali", 512, 65535, 16, true, 16, 256, 128},
        // So few tiles that the largest binding needs more than kFillMaxTrips
        // trips of each thread: the trip limit adds tiles.
        {"a 2-core GPU", 1024, 65535, 32, true, 2, 256, 16},
        {"tiles of 40 threads", 40, 65535, 4, true, 0, 32, 8192},
        {"tiles of 16 threads", 16, 65535, 4, true, 0, 0, 0},
    };
    for (const Device& d : devices) {
        pelkar::accelerator_limits limits{d.max_tile_size, 0xFFFFFFFFu, 16, 1u << 30, {}};
        limits.max_tile_count = d.max_tile_count;
        limits.subgroup_size = d.subgroup_size;
        limits.subgroup_arithmetic = d.arithmetic;
        limits.compute_units = d.compute_units;
        const pelkar::FillShape shape = pelkar::fill_shape(limits);
        EXPECT_EQ(shape.tile_size, d.tile_size) << d.name;
        EXPECT_EQ(shape.device_tiles, d.device_tiles) << d.name;
        if (shape.tile_size == 0) continue;
        EXPECT_EQ(shape.subgroup, d.arithmetic) << d.name;
        for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{1} << 20, std::uint64_t{1} << 27,
                                std::uint64_t{0xFFFFFFFF} / 4, pelkar::kMaxLaunchWords}) {
            const std::uint32_t tiles = pelkar::fill_tile_count(n, shape);
            const std::uint64_t threads = std::uint64_t{tiles} * shape.tile_size;
            EXPECT_GE(tiles, 1u) << d.name << ", n = " << n;
            EXPECT_LE(tiles, d.max_tile_count) << d.name << ", n = " << n;
            EXPECT_LE(tiles, pelkar::fill_max_tiles(shape)) << d.name << ", n = " << n;
            EXPECT_LE((n / 4 + threads - 1) / threads, pelkar::kFillMaxTrips) << d.name << ", n = " << n;
        }
        // One tile's full trip is one tile; a vector past it, two.
        const std::uint64_t full_trip = std::uint64_t{shape.tile_size} * pelkar::kFillVectorsPerTrip * 4;
        EXPECT_EQ(pelkar::fill_tile_count(full_trip, shape), 1u) << d.name;
        EXPECT_EQ(pelkar::fill_tile_count(full_trip + 4, shape), 2u) << d.name;
    }
}

}  // namespace
