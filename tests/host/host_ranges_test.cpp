// How the host emulation cuts a launch's input among its team: one equal run
// of the tiles' blocks per worker, in tile order or in input order, covering
// the input once, the same on every pass, at every team size; and the sums
// stay exact.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/host_kernel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "reduction/kernel_launch.hpp"
#include "reduction/launch_plan.hpp"
#include "tests/row_launch.hpp"
#include "tests/test_data.hpp"

namespace {

using pelkar::host::testing::TileUnits;
using pelkar_test::plain_sum;
using pelkar_test::random_values;

class HostRanges : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        saved_team_ = omp_get_max_threads();
        omp_set_num_threads(team());
        pelkar::host::testing::record_ranges(true);
    }
    void TearDown() override {
        pelkar::host::testing::record_ranges(false);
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

// Whether `positions`, sorted, are one stretch of consecutive positions.
bool one_stretch(std::vector<std::uint64_t> positions) {
    std::sort(positions.begin(), positions.end());
    return positions.empty() || positions.back() - positions.front() + 1 == positions.size();
}

TEST_P(HostRanges, EachWorkerOneEqualRunOfTheTilesCoveringTheInputOnce) {
    const auto values = random_values(3 * (1u << 20) + 5, 21);
    pelkar::array data(static_cast<int>(values.size()), values, host);
    pelkar::Reducer reducer(host);
    for (std::uint32_t n : {1025u, 4095u, 65536u, 65537u, 1u << 20, (1u << 20) + 13, 3 * (1u << 20) + 5}) {
        const auto view = pelkar::array_view<std::uint32_t>(data).section(0, static_cast<int>(n));
        EXPECT_EQ(reducer.reduce(view), plain_sum(std::span(values).first(n))) << "n = " << n;
        const std::vector<TileUnits> parts = pelkar::host::testing::last_ranges();
        ASSERT_FALSE(parts.empty()) << "n = " << n;
        const pelkar::LaunchPlan plan = pelkar::plan_launch(n);
        const std::uint64_t block = 2 * plan.tile_size, blocks = (n + block - 1) / block;
        // Unit j of tile t is the input's block j * tile_count + t: each read once.
        std::vector<int> reads(blocks);
        // Where each run's blocks lie in input order and in tile order.
        std::vector<std::vector<std::uint64_t>> in_input(parts.back().run + 1), in_tiles(parts.back().run + 1);
        for (const TileUnits& part : parts) {
            for (std::uint64_t j = part.first; j < part.last; ++j) {
                const std::uint64_t b = j * plan.tile_count + part.tile;
                ASSERT_LT(b, blocks) << "n = " << n << ", tile " << part.tile << ", unit " << j;
                ++reads[b];
                in_input.at(part.run).push_back(b);
                // Tile t's units come after those of the tiles before it.
                const std::uint64_t before = part.tile * (blocks / plan.tile_count) +
                                             std::min<std::uint64_t>(part.tile, blocks % plan.tile_count);
                in_tiles.at(part.run).push_back(before + j);
            }
        }
        for (std::uint64_t b = 0; b < blocks; ++b) EXPECT_EQ(reads[b], 1) << "n = " << n << ", block " << b;
        // Each run one stretch of one order, all runs the same order.
        const bool input_order = one_stretch(in_input[0]) && !one_stretch(in_tiles[0]);
        for (std::size_t r = 0; r < in_input.size(); ++r)
            EXPECT_TRUE(one_stretch(input_order ? in_input[r] : in_tiles[r]))
                << "n = " << n << ", run " << r << (input_order ? " in input order" : " in tile order");
        EXPECT_LE(in_input.size(), static_cast<std::size_t>(team())) << "n = " << n;
        const auto [fewest, most] = std::minmax_element(
            in_input.begin(), in_input.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
        EXPECT_LE(most->size() - fewest->size(), 1u) << "n = " << n << ": runs of unequal length";
        // The same on the next pass, so that each worker meets its own data again.
        EXPECT_EQ(reducer.reduce(view), plain_sum(std::span(values).first(n))) << "n = " << n;
        EXPECT_EQ(pelkar::host::testing::last_ranges(), parts) << "n = " << n;
    }
}

// How many workers a launch takes and which order it is cut in, by its
// size and the team: at least 128 of the reduction's 4 KiB units a worker,
// and input order where each run holds 8 rows of the tiles' units or more
// (a team of one: a row or more), as accel/host/README.md gives them. The
// cut is the same for a team of 16 as for one of 2 where the size takes
// only 2.
class HostCut : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Sizes, HostCut, testing::Values(0), on_host);

TEST_P(HostCut, TakesTheWorkersAndTheOrderThatTheSizeCallsFor) {
    if (8 * omp_get_num_procs() < 16) GTEST_SKIP() << "a team of 16 is cut on fewer than 2 processors";
    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();
    const int saved_team = omp_get_max_threads();
    pelkar::host::testing::record_ranges(true);
    const struct {
        std::uint32_t n;
        int team;
        std::uint32_t workers;
        bool input_order;
    } cases[] = {
        {1u << 16, 1, 1, true},                                     // one row of 64 tiles on the caller
        {1u << 16, 16, 1, true},                                    // 64 units: too few for a second worker
        {1u << 18, 16, 2, false},                                   // 256 units: 2 workers of 2 rows each
        {1u << 18, 1, 1, true},                                     // 4 rows on the caller
        {1u << 20, 2, 2, true},                                     // 8 rows a run
        {1u << 20, 16, 8, false},                                   // 8 workers of 2 rows each, 16 rows in all
        {1u << 20, 7, 7, false},  {(1u << 22) + 1, 16, 16, false},  // 4 rows a run, 64 in all
        {1u << 23, 16, 16, true},                                   // 8 rows a run
    };
    const auto values = random_values(1u << 23, 5);
    pelkar::array data(static_cast<int>(values.size()), values, host);
    for (const auto& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + " on a team of " + std::to_string(c.team));
        omp_set_num_threads(c.team);
        pelkar::Reducer reducer(host);
        const auto view = pelkar::array_view<std::uint32_t>(data).section(0, static_cast<int>(c.n));
        EXPECT_EQ(reducer.reduce(view), plain_sum(std::span(values).first(c.n)));
        const std::vector<TileUnits> parts = pelkar::host::testing::last_ranges();
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts.back().run + 1, c.workers);
        EXPECT_EQ(pelkar::host::testing::last_ranges_in_input_order(), c.input_order);
    }
    pelkar::host::testing::record_ranges(false);
    omp_set_num_threads(saved_team);
}

// What each tile sums: its blocks of 2B elements, j * tiles + t for tile t.
std::vector<std::uint32_t> tile_sums(const std::vector<std::uint32_t>& values, std::uint32_t block,
                                     std::uint32_t tiles) {
    std::vector<std::uint32_t> sums(tiles);
    for (std::size_t i = 0; i < values.size(); ++i) sums[i / block % tiles] += values[i];
    return sums;
}

// Every instance with more tiles than one and runs that start and end
// inside a tile's blocks, so that pieces of one tile come from several
// workers, in tile order (9 rows of the tiles' blocks) and in input order
// (more rows than the team needs for it); each tile's own sum must come
// out, not only the total.
TEST_P(HostRanges, EveryInstanceJoinsItsPiecesExactly) {
    const auto input_order_rows = static_cast<std::uint32_t>(8 * team() + 3);
    for (const auto& row : pelkar::dispatch_table()) {
        const std::uint32_t block = 2 * row.tile_size;
        for (std::uint32_t tiles : {3u, 64u}) {
            std::vector<std::uint32_t> sizes{block * tiles * 9, block * tiles * input_order_rows + block * 2};
            if (!row.pow2)
                sizes.insert(sizes.end(), {block * tiles * 5 + row.tile_size + 1, block * 2 - 1,
                                           block * tiles * input_order_rows + row.tile_size + 1});
            for (std::uint32_t n : sizes) {
                const auto values = random_values(n, n ^ tiles);
                EXPECT_EQ(pelkar_test::launch_row(row, host, values, tiles), tile_sums(values, block, tiles))
                    << row.kernel->name << ", " << tiles << " tiles, n = " << n;
            }
        }
    }
}

// A kernel that counts: each tile has as many units as its parameter block
// says, a piece counts the units it was given, and the tile's end adds one
// to the tile's finishes and writes its units' count. A tile finished twice
// writes the right sum twice, so only the count shows it.
namespace counting {
constexpr std::uint32_t kTiles = 63;  // so that two runs split a tile
std::array<std::atomic<int>, kTiles> finishes;
// Who finished each tile, and in which tile-shared memory: one finish each,
// read once the launch is done.
std::array<std::thread::id, kTiles> finisher;
std::array<const std::uint32_t*, kTiles> finished_in;

std::uint64_t tile_units(const pelkar::HostLaunch& launch, std::uint32_t) {
    return *static_cast<const std::uint32_t*>(launch.params);
}
void accumulate_units(const pelkar::HostLaunch&, std::uint32_t first_tile, std::uint32_t end_tile, std::uint64_t first,
                      std::uint64_t last, std::uint64_t step, std::uint32_t* pieces, bool add) {
    const auto units = static_cast<std::uint32_t>((last - first + step - 1) / step);
    for (std::uint32_t t = first_tile; t < end_tile; ++t)
        pieces[t - first_tile] = (add ? pieces[t - first_tile] : 0) + units;
}
void join_pieces(const pelkar::HostLaunch&, std::uint32_t, const std::uint32_t* const* pieces, std::uint32_t count,
                 std::uint32_t* tile_shared) {
    tile_shared[0] = 0;
    for (std::uint32_t k = 0; k < count; ++k) tile_shared[0] += *pieces[k];
}
void after_first_barrier(const pelkar::HostLaunch& launch, std::uint32_t tile, std::uint32_t* tile_shared) {
    finishes[tile].fetch_add(1, std::memory_order_relaxed);
    finisher[tile] = std::this_thread::get_id();
    finished_in[tile] = tile_shared;
    launch.bindings[1][tile] = tile_shared[0];
}
}  // namespace counting

// Every tile is finished once per launch, the same shape launched again, in
// tile order with runs that share tiles (fewer than 8 rows of the tiles'
// units a run) and in input order (more), and again with fewer tiles and
// the same parameters, which must not keep the last launch's cut. Workers
// that finish tiles at once do so in tile-shared memory of their own.
TEST_P(HostRanges, EveryTileIsFinishedOncePerLaunch) {
    // Only the fast mode's entries: this test never turns the checked mode on.
    const pelkar::HostKernel host_kernel{&counting::tile_units,
                                         1,
                                         &counting::accumulate_units,
                                         &counting::join_pieces,
                                         &counting::after_first_barrier,
                                         0,
                                         nullptr};
    const pelkar::KernelBuild build{pelkar::kHostBackEnd, &host_kernel, sizeof host_kernel};
    const pelkar::Kernel kernel{"counts_its_finishes", 1, 1, std::span(&build, 1)};
    std::vector<std::uint32_t> input(16);
    pelkar::array data(static_cast<int>(input.size()), input, host);
    const auto team_size = static_cast<std::uint32_t>(team());
    constexpr std::uint32_t kUnwritten = 0xdeadbeef;
    for (const std::uint32_t units : {5 * team_size + 2, 8 * team_size + 3}) {
        for (const std::uint32_t tiles : {counting::kTiles, counting::kTiles - 23}) {
            for (int pass = 0; pass < 3; ++pass) {
                SCOPED_TRACE(std::to_string(units) + " units a tile, " + std::to_string(tiles) + " tiles, pass " +
                             std::to_string(pass));
                for (auto& count : counting::finishes) count = 0;
                // Room for every tile, a view of the launch's: a tile past them is seen.
                std::vector<std::uint32_t> sums(counting::kTiles, kUnwritten);
                pelkar::launch(host, kernel, {static_cast<int>(tiles), 1}, pelkar::array_view<std::uint32_t>(data),
                               pelkar::array_view<std::uint32_t>(static_cast<int>(tiles), sums),
                               std::as_bytes(std::span(&units, 1)));
                std::map<const std::uint32_t*, std::thread::id> owner;  // of each tile-shared memory
                for (std::uint32_t t = 0; t < counting::kTiles; ++t) {
                    EXPECT_EQ(counting::finishes[t], t < tiles ? 1 : 0) << "tile " << t;
                    EXPECT_EQ(sums[t], t < tiles ? units : kUnwritten) << "tile " << t;
                    if (t >= tiles || counting::finishes[t] != 1) continue;
                    const auto [mine, fresh] = owner.emplace(counting::finished_in[t], counting::finisher[t]);
                    EXPECT_EQ(mine->second, counting::finisher[t])
                        << "tile " << t << " finished in tile-shared memory that another worker uses";
                }
            }
        }
    }
}

}  // namespace
