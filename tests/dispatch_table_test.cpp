/*
 * Checks the kernel dispatch table from three sides: its contents, the rows that launch plans lead
 * to, and lookups that must find nothing. The first test walks the table and compares each row
 * with its kernel and with the back ends of the build. The other two go through find_dispatch_row,
 * first with the tile size and pow2 flag that plan_launch picks for a given n, then with tile
 * sizes the table must not hold.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <pelkar/host_kernel.hpp>
#include "reduction/kernel_launch.hpp"
#include "reduction/launch_plan.hpp"

namespace {

// Every back end compiled in, from the build's own list.
constexpr std::string_view kBackEnds[] = {
#define PELKAR_BACK_END(name) #name,
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
};

using pelkar::dispatch_table;
using pelkar::find_dispatch_row;

TEST(DispatchTable, HoldsTwentyDistinctInstances) {
    ASSERT_EQ(dispatch_table().size(), 20u);
    // Sets drop duplicates, so the size checks after the loop prove the rows distinct: two rows
    // sharing a tile size and pow2 flag would leave 19 pairs, not 20.
    std::set<std::pair<std::uint32_t, bool>> pairs;
    std::set<std::string> names;
    for (const auto& row : dispatch_table()) {
        pairs.emplace(row.tile_size, row.pow2);
        names.emplace(row.kernel->name);
        EXPECT_EQ(row.kernel->tile_size, row.tile_size) << row.kernel->name;
        EXPECT_EQ(row.kernel->tile_shared_words, row.tile_size == 1 ? 0u : row.tile_size) << row.kernel->name;
        EXPECT_NE(row.kernel->name.find(std::to_string(row.tile_size)), std::string::npos) << row.kernel->name;
        // Every back end compiled in has a build of every instance, and no
        // other build is listed.
        EXPECT_EQ(row.kernel->builds.size(), std::size(kBackEnds)) << row.kernel->name;
        for (const std::string_view back_end : kBackEnds) {
            const auto* build = row.kernel->build_for(back_end);
            // Fatal, because the next two lines dereference build; the first missing build ends
            // the whole test.
            ASSERT_NE(build, nullptr) << row.kernel->name << " on " << back_end;
            EXPECT_NE(build->code, nullptr) << row.kernel->name << " on " << back_end;
            EXPECT_GT(build->size_bytes, 0u) << row.kernel->name << " on " << back_end;
        }
        // The host emulation, always built, runs the tree after the first
        // barrier in every instance but the one-thread tile.
        const auto* host = pelkar::host_build_of(*row.kernel);
        ASSERT_NE(host, nullptr) << row.kernel->name;
        EXPECT_NE(host->accumulate_units, nullptr) << row.kernel->name;
        EXPECT_EQ(host->after_first_barrier == nullptr, row.tile_size == 1) << row.kernel->name;
    }
    EXPECT_EQ(pairs.size(), 20u);
    EXPECT_EQ(names.size(), 20u);
    // The power-of-two family first, tile sizes from 512 down.
    EXPECT_EQ(dispatch_table().front().tile_size, 512u);
    EXPECT_TRUE(dispatch_table().front().pow2);
    EXPECT_EQ(dispatch_table().back().tile_size, 1u);
    EXPECT_FALSE(dispatch_table().back().pow2);
}

TEST(DispatchTable, EveryPlanSelectsItsOwnRow) {
    std::set<const pelkar::DispatchRow*> reached;
    // The ASSERT inside returns from this lambda only, so a missing row is reported for its n and
    // the remaining sizes are still tried.
    auto check = [&](std::uint32_t n) {
        const auto plan = pelkar::plan_launch(n);
        const auto* row = find_dispatch_row(plan.tile_size, plan.pow2);
        ASSERT_NE(row, nullptr) << "n = " << n;
        EXPECT_EQ(row->tile_size, plan.tile_size);
        EXPECT_EQ(row->pow2, plan.pow2);
        reached.insert(row);
    };
    // Small sizes one by one, then 2^24 and the largest 32-bit signed value; together they must
    // reach all 20 rows.
    for (std::uint32_t n = 1; n <= 2048; ++n) check(n);
    check(16777216);
    check(2147483647);
    EXPECT_EQ(reached.size(), 20u) << "some row is never planned";
}

TEST(DispatchTable, HasNoRowOutsideTheList) {
    for (std::uint32_t tile_size : {0u, 3u, 6u, 1024u})
        for (bool pow2 : {true, false}) EXPECT_EQ(find_dispatch_row(tile_size, pow2), nullptr) << tile_size;
}

}  // namespace
