#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include <pelkar/host_kernel.hpp>
#ifdef PELKAR_WITH_VULKAN
#include <pelkar/vulkan_kernel.hpp>
#endif
#include "reduction/kernel_launch.hpp"
#include "reduction/launch_plan.hpp"

namespace {

using pelkar::dispatch_table;
using pelkar::find_dispatch_row;

TEST(DispatchTable, HoldsTwentyDistinctInstances) {
    ASSERT_EQ(dispatch_table().size(), 20u);
    std::set<std::pair<std::uint32_t, bool>> pairs;
    std::set<std::string> names;
    for (const auto& row : dispatch_table()) {
        pairs.emplace(row.tile_size, row.pow2);
        names.emplace(row.kernel->name);
        EXPECT_EQ(row.kernel->tile_size, row.tile_size) << row.kernel->name;
        EXPECT_EQ(row.kernel->tile_shared_words, row.tile_size == 1 ? 0u : row.tile_size) << row.kernel->name;
        EXPECT_NE(row.kernel->name.find(std::to_string(row.tile_size)), std::string::npos) << row.kernel->name;
        // Every back end compiled in has a build of every instance.
        const auto* host = pelkar::host_build_of(*row.kernel);
        ASSERT_NE(host, nullptr) << row.kernel->name;
        EXPECT_NE(host->accumulate_units, nullptr) << row.kernel->name;
        EXPECT_EQ(host->after_first_barrier == nullptr, row.tile_size == 1) << row.kernel->name;
#ifdef PELKAR_WITH_VULKAN
        const auto* spirv = row.kernel->build_for(pelkar::kVulkanBackEnd);
        ASSERT_NE(spirv, nullptr) << row.kernel->name;
        EXPECT_EQ(static_cast<const std::uint32_t*>(spirv->code)[0], 0x07230203u) << "SPIR-V magic";
#endif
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
    auto check = [&](std::uint32_t n) {
        const auto plan = pelkar::plan_launch(n);
        const auto* row = find_dispatch_row(plan.tile_size, plan.pow2);
        ASSERT_NE(row, nullptr) << "n = " << n;
        EXPECT_EQ(row->tile_size, plan.tile_size);
        EXPECT_EQ(row->pow2, plan.pow2);
        reached.insert(row);
    };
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
