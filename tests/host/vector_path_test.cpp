// The host emulation's kernels on each of their vector paths: the baseline
// build (what an x86 without AVX2 runs) is forced here, so that it is tested
// on every machine, and the path that really ran is checked after each launch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/cpu/vector_width.hpp>
#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "reduction/kernel_launch.hpp"
#include "tests/row_launch.hpp"
#include "tests/test_data.hpp"

namespace {

using pelkar_test::plain_sum;
using pelkar_test::random_values;

struct Path {
    const char* name;
    bool baseline;
};
void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

class VectorPath : public testing::TestWithParam<Path> {
protected:
    void SetUp() override { pelkar::host::testing::use_baseline_vectors(GetParam().baseline); }
    void TearDown() override { pelkar::host::testing::use_baseline_vectors(false); }

    // What the kernels must have run: the baseline when forced, else the
    // processor's widest.
    static std::string expected_path() {
        return pelkar::cpu::name_of(GetParam().baseline ? pelkar::cpu::VectorPath::baseline
                                                        : pelkar::cpu::widest_path());
    }

    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();
};

// Named ".../host" as every test of the host emulation, for the presets' filters.
std::string on_host(const testing::TestParamInfo<Path>&) { return "host"; }
INSTANTIATE_TEST_SUITE_P(Widest, VectorPath, testing::Values(Path{"widest", false}), on_host);
INSTANTIATE_TEST_SUITE_P(Baseline, VectorPath, testing::Values(Path{"baseline", true}), on_host);

// Every instance, over whole blocks, several steps and (for the general
// family) a partial last block.
TEST_P(VectorPath, EveryInstanceSumsExactly) {
    for (const auto& row : pelkar::dispatch_table()) {
        const std::uint32_t block = 2 * row.tile_size;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> launches{{block, 1}, {8 * block * 5, 5}};
        if (!row.pow2) launches.insert(launches.end(), {{9 * block * 3 + row.tile_size + 3, 3}, {block - 1, 1}});
        for (auto [n, tiles] : launches) {
            const auto values = random_values(n, n + tiles);
            const auto partials = pelkar_test::launch_row(row, host, values, tiles);
            EXPECT_EQ(plain_sum(partials), plain_sum(values)) << row.kernel->name << ", n = " << n;
            if (row.tile_size > 1) {
                EXPECT_EQ(pelkar::host::testing::last_vector_path(), expected_path()) << row.kernel->name;
            }
        }
    }
}

TEST_P(VectorPath, ReducerSumsLargeAndUnevenSizes) {
    pelkar::Reducer reducer(host);
    const auto values = random_values((1u << 22) + 9, 3);
    pelkar::array data(static_cast<int>(values.size()), values, host);
    for (std::uint32_t n : {1025u, 65537u, 1u << 20, (1u << 22) + 9}) {
        EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(data).section(0, static_cast<int>(n))),
                  plain_sum(std::span(values).first(n)))
            << "n = " << n;
        EXPECT_EQ(pelkar::host::testing::last_vector_path(), expected_path()) << "n = " << n;
    }
}

}  // namespace
