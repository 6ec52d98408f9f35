// How the host emulation cuts a launch's input among its team: one
// contiguous range of whole cache lines per worker, covering the input once,
// the same on every pass, at every team size; and the sums stay exact.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include "accel/host/testing.hpp"
#include "reduction/kernel_launch.hpp"
#include <pelkar/reducer.hpp>
#include "row_launch.hpp"
#include "test_data.hpp"

namespace {

using pelkar::host_testing::WordRange;
using pelkar_test::plain_sum;
using pelkar_test::random_values;

class HostRanges : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        saved_team_ = omp_get_max_threads();
        omp_set_num_threads(team());
        pelkar::host_testing::record_ranges(true);
    }
    void TearDown() override {
        pelkar::host_testing::record_ranges(false);
        omp_set_num_threads(saved_team_);
    }
    int team() const { return GetParam() > 0 ? GetParam() : omp_get_num_procs(); }

    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();

private:
    int saved_team_ = 1;
};

// Named ".../host" as every test of the host emulation, for the presets' filters.
std::string on_host(const testing::TestParamInfo<int>&) { return "host"; }
INSTANTIATE_TEST_SUITE_P(Team1, HostRanges, testing::Values(1), on_host);
INSTANTIATE_TEST_SUITE_P(Team2, HostRanges, testing::Values(2), on_host);
INSTANTIATE_TEST_SUITE_P(Team3, HostRanges, testing::Values(3), on_host);
INSTANTIATE_TEST_SUITE_P(Team7, HostRanges, testing::Values(7), on_host);
INSTANTIATE_TEST_SUITE_P(AllCores, HostRanges, testing::Values(0), on_host);

TEST_P(HostRanges, EachWorkerOneRangeOfWholeLinesCoveringTheInputOnce) {
    const auto values = random_values(3 * (1u << 20) + 5, 21);
    pelkar::array data(static_cast<int>(values.size()), values, host);
    pelkar::Reducer reducer(host);
    for (std::uint32_t n : {1025u, 4095u, 65536u, 65537u, 1u << 20, (1u << 20) + 13, 3 * (1u << 20) + 5}) {
        const auto view = pelkar::array_view<std::uint32_t>(data).section(0, static_cast<int>(n));
        EXPECT_EQ(reducer.reduce(view), plain_sum(std::span(values).first(n))) << "n = " << n;
        const std::vector<WordRange> ranges = pelkar::host_testing::last_ranges();
        ASSERT_FALSE(ranges.empty()) << "n = " << n;
        EXPECT_LE(ranges.size(), static_cast<std::size_t>(team())) << "n = " << n;
        EXPECT_EQ(ranges.front().first, 0u) << "n = " << n;
        for (std::size_t r = 0; r + 1 < ranges.size(); ++r) {
            EXPECT_EQ(ranges[r].last, ranges[r + 1].first) << "n = " << n << ", range " << r;
            EXPECT_EQ(ranges[r].last % 16, 0u) << "n = " << n << ", range " << r << " ends inside a cache line";
        }
        // Up to the end of the last block, which may lie beyond n.
        EXPECT_GE(ranges.back().last, n) << "n = " << n;
        EXPECT_LT(ranges.back().last, n + 1024u) << "n = " << n;
        // Equal shares, to one block (1024 words at most).
        const auto [shortest, longest] = std::minmax_element(
            ranges.begin(), ranges.end(), [](const WordRange& a, const WordRange& b) {
                return a.last - a.first < b.last - b.first;
            });
        EXPECT_LE((longest->last - longest->first) - (shortest->last - shortest->first), 1024u) << "n = " << n;
        // The same on the next pass, so that each worker meets its own data again.
        EXPECT_EQ(reducer.reduce(view), plain_sum(std::span(values).first(n))) << "n = " << n;
        EXPECT_EQ(pelkar::host_testing::last_ranges(), ranges) << "n = " << n;
    }
}

// Every instance with more tiles than one and ranges that start and end
// inside a tile's rounds, so that pieces of one thread come from several workers.
TEST_P(HostRanges, EveryInstanceJoinsItsPiecesExactly) {
    for (const auto& row : pelkar::dispatch_table()) {
        const std::uint32_t block = 2 * row.tile_size;
        for (std::uint32_t tiles : {3u, 64u}) {
            std::vector<std::uint32_t> sizes{block * tiles * 9};
            if (!row.pow2) sizes.insert(sizes.end(), {block * tiles * 5 + row.tile_size + 1, block * 2 - 1});
            for (std::uint32_t n : sizes) {
                const auto values = random_values(n, n ^ tiles);
                const auto partials = pelkar_test::launch_row(row, host, values, tiles);
                EXPECT_EQ(plain_sum(partials), plain_sum(values))
                    << row.kernel->name << ", " << tiles << " tiles, n = " << n;
            }
        }
    }
}

}  // namespace
