// The Reducer and every instance of the kernel, against a plain host sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <pelkar/reducer.hpp>
#include "accelerators.hpp"
#include "reduction/kernel_instances.hpp"
#include "reduction/kernel_launch.hpp"
#include "test_data.hpp"

namespace {

using pelkar_test::plain_sum;
using pelkar_test::random_values;

class ReducerTest : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR_AND_TEAM(ReducerTest);

TEST_P(ReducerTest, SumsEverySizeAtTheTileBoundaries) {
    pelkar::Reducer reducer(view());
    const std::uint32_t sizes[] = {
        1,     2,     3,     4,     5,        7,     8,     511,   512,  513, 1023,     1024,          1025,
        64512, 64513, 65536, 65537, 16777216, 12345, 99991, 30001, 2049, 777, 1u << 20, (1u << 20) + 7};
    const auto values = random_values(16777216, 7);
    pelkar::array data(static_cast<int>(values.size()), values, view());
    const pelkar::array_view<std::uint32_t> whole(data);
    for (std::uint32_t n : sizes) {
        EXPECT_EQ(reducer.reduce(whole.section(0, static_cast<int>(n))), plain_sum(std::span(values).first(n)))
            << "n = " << n;
    }
}

TEST_P(ReducerTest, WrapsModulo2To32) {
    pelkar::Reducer reducer(view());
    for (std::uint32_t n : {2u, 3u, 1024u, 65537u}) {
        const std::vector<std::uint32_t> all_ones(n, 0xFFFFFFFFu);
        pelkar::array data(static_cast<int>(n), all_ones, view());
        EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(data)), 0u - n) << "n = " << n;
    }
}

TEST_P(ReducerTest, SumsAViewThatStartsInsideALargerArray) {
    pelkar::Reducer reducer(view());
    const auto values = random_values(200000, 11);
    pelkar::array data(static_cast<int>(values.size()), values, view());
    for (auto [position, n] : {std::pair{1, 1}, {5, 3}, {17, 1024}, {1000, 65536}, {3, 199997}}) {
        const auto part = pelkar::array_view<std::uint32_t>(data).section(position, n);
        EXPECT_EQ(reducer.reduce(part), plain_sum(std::span(values).subspan(position, n)))
            << "position " << position << ", n = " << n;
    }
}

TEST_P(ReducerTest, RepeatsAndShrinksWithoutStaleTiles) {
    pelkar::Reducer reducer(view());
    const auto values = random_values(1 << 20, 13);
    pelkar::array data(static_cast<int>(values.size()), values, view());
    const pelkar::array_view<std::uint32_t> whole(data);
    const std::uint32_t expected = plain_sum(values);
    for (int call = 0; call < 3; ++call) EXPECT_EQ(reducer.reduce(whole), expected) << "call " << call;
    // Fewer tiles than the call before: the entries beyond them are stale.
    EXPECT_EQ(reducer.reduce(whole.section(0, 1025)), plain_sum(std::span(values).first(1025)));
    EXPECT_EQ(reducer.reduce(whole.section(0, 1)), values[0]);
    // The input is not modified.
    std::vector<std::uint32_t> back(values.size());
    pelkar::copy(whole, pelkar::array_view<std::uint32_t>(static_cast<int>(back.size()), back));
    EXPECT_EQ(back, values);
}

TEST_P(ReducerTest, ReducersOnTwoThreadsShareTheAccelerator) {
    const auto values = random_values(1 << 18, 17);
    pelkar::array data(static_cast<int>(values.size()), values, view());
    const pelkar::array_view<std::uint32_t> whole(data);
    auto sum_repeatedly = [&](int first_n, std::vector<std::uint32_t>& sums) {
        pelkar::Reducer reducer(view());
        for (int k = 0; k < 20; ++k) sums.push_back(reducer.reduce(whole.section(0, first_n + k)));
    };
    std::vector<std::uint32_t> a, b;
    std::thread other([&] { sum_repeatedly(1000, b); });
    sum_repeatedly(70000, a);
    other.join();
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(a[k], plain_sum(std::span(values).first(70000 + k))) << k;
        EXPECT_EQ(b[k], plain_sum(std::span(values).first(1000 + k))) << k;
    }
}

// One Reducer shared by 8 threads, each summing its own array (of its own
// size, so that the calls' tile counts differ): the calls take turns, and
// every sum is right. The host emulation at its default team only: the calls'
// turns do not depend on it.
class SharedReducer : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR(SharedReducer);

TEST_P(SharedReducer, EightThreadsGetEverySumRight) {
    constexpr int kThreads = 8, kCalls = 50;
    pelkar::Reducer reducer(view());
    std::vector<std::vector<std::uint32_t>> values;
    std::vector<pelkar::array> arrays;
    for (int t = 0; t < kThreads; ++t) {
        values.push_back(random_values(3000 + 4099 * t, 100 + t));
        arrays.emplace_back(static_cast<int>(values[t].size()), values[t], view());
    }
    std::vector<std::vector<std::uint32_t>> sums(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int call = 0; call < kCalls; ++call)
                sums[t].push_back(reducer.reduce(pelkar::array_view<std::uint32_t>(arrays[t])));
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::uint32_t expected = plain_sum(values[t]);
        EXPECT_EQ(std::count(sums[t].begin(), sums[t].end(), expected), kCalls) << "thread " << t;
    }
}

// The fill-device plan: every size around its vectors, tiles and trips, from
// every start within a vector, against a plain host sum. Its tiles are many
// (thousands on a GPU), so a lost tile sum, head or tail word shows.
// On the host emulation it plans as by default: one team size is enough.
class FillDeviceReducerTest : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR(FillDeviceReducerTest);

TEST_P(FillDeviceReducerTest, SumsEverySizeFromEveryPosition) {
    pelkar::Reducer reducer(view(), pelkar::fill_device);
    const auto values = random_values((1 << 22) + 64, 19);
    pelkar::array data(static_cast<int>(values.size()), values, view());
    const pelkar::array_view<std::uint32_t> whole(data);
    const std::uint32_t sizes[] = {
        1,    2,    3,    4,    5,         7,          8,      31,      127,           128,    129,
        1023, 1024, 1027, 4093, 65536 + 3, 262144 - 1, 262147, 1 << 20, (1 << 22) - 5, 1 << 22};
    for (std::uint32_t n : sizes)
        for (int position : {0, 1, 2, 3, 5}) {
            EXPECT_EQ(reducer.reduce(whole.section(position, static_cast<int>(n))),
                      plain_sum(std::span(values).subspan(position, n)))
                << "position " << position << ", n = " << n;
        }
    // Wraps modulo 2^32 like the default plan, and agrees with it.
    const std::vector<std::uint32_t> all_ones(65537, 0xFFFFFFFFu);
    pelkar::array ones(static_cast<int>(all_ones.size()), all_ones, view());
    EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(ones)), 0u - 65537u);
    EXPECT_EQ(reducer.reduce(whole), pelkar::Reducer(view()).reduce(whole));
}

// Every device but the host emulation takes the plan: each other back end
// built has the kernel, and each device here runs tiles of 32 threads.
TEST_P(FillDeviceReducerTest, IsTakenWhereTheBackEndHasItsKernel) {
    const pelkar::accelerator a = view().get_accelerator();
    const bool expected = a.get_kind() != pelkar::device_kind::host_emulation && a.get_limits().max_tile_size >= 32;
    EXPECT_EQ(pelkar::Reducer(view(), pelkar::fill_device).fills_device(), expected);
    EXPECT_FALSE(pelkar::Reducer(view()).fills_device());
}

// One instance of the kernel on one accelerator: a failing case's name and
// its printed parameter say which ("reduce_kernel<512, pow2> on host").
struct KernelCase {
    pelkar_test::AcceleratorCase on;
    std::size_t row;
};

void PrintTo(const KernelCase& c, std::ostream* out) {
    *out << pelkar::dispatch_table()[c.row].kernel->name << " on ";
    pelkar_test::PrintTo(c.on, out);
}

std::vector<KernelCase> kernel_cases() {
    std::vector<KernelCase> cases;
    // A device that allows fewer threads per tile never runs the larger rows.
    for (const auto& on : pelkar_test::accelerator_cases(true)) {
        const std::uint32_t max_tile_size = pelkar::accelerator(on.path).get_limits().max_tile_size;
        for (std::size_t row = 0; row < pelkar::dispatch_table().size(); ++row)
            if (pelkar::dispatch_table()[row].tile_size <= max_tile_size) cases.push_back({on, row});
    }
    return cases;
}

std::string kernel_case_name(const testing::TestParamInfo<KernelCase>& info) {
    const auto& row = pelkar::dispatch_table()[info.param.row];
    return pelkar_test::case_name(info.param.on, true) + "_reduce_kernel_" + std::to_string(row.tile_size) +
           (row.pow2 ? "_pow2" : "_general");
}

// Direct launches of one instance, with the output somewhere inside a larger
// buffer whose other entries must stay as they were.
class KernelTest : public testing::TestWithParam<KernelCase> {
protected:
    static constexpr std::uint32_t kSentinel = 0xDEADBEEF;

    struct Launch {
        std::uint32_t n;
        std::uint32_t tile_count;
        int input_position = 0;
        int output_position = 0;
    };

    pelkar::accelerator_view view() const { return pelkar::accelerator(GetParam().on.path).get_default_view(); }
    const pelkar::DispatchRow& row() const { return pelkar::dispatch_table()[GetParam().row]; }

    // Runs the instance and returns the tile_count entries that it wrote,
    // checking that it wrote nothing else.
    std::vector<std::uint32_t> run(const std::vector<std::uint32_t>& input, const Launch& l, bool output_on_host) {
        pelkar::array in(static_cast<int>(input.size()), input, view());
        const auto in_view = pelkar::array_view<std::uint32_t>(in).section(l.input_position, static_cast<int>(l.n));
        const int out_size = l.output_position + static_cast<int>(l.tile_count) + 3;
        std::vector<std::uint32_t> out(static_cast<std::size_t>(out_size), kSentinel);
        pelkar::array out_device(out_size, out, view());
        const auto out_whole = output_on_host ? pelkar::array_view<std::uint32_t>(out_size, out)
                                              : pelkar::array_view<std::uint32_t>(out_device);
        const auto out_view = out_whole.section(l.output_position, static_cast<int>(l.tile_count));
        pelkar::launch_reduction(view(), *row().kernel,
                                 {static_cast<int>(l.tile_count), static_cast<int>(row().tile_size)},
                                 {in_view, out_view, l.n, l.tile_count});
        out_view.synchronize();
        if (!output_on_host) pelkar::copy(out_whole, pelkar::array_view<std::uint32_t>(out_size, out));
        for (int k = 0; k < out_size; ++k)
            if (k < l.output_position || k >= l.output_position + static_cast<int>(l.tile_count)) {
                EXPECT_EQ(out[k], kSentinel) << "wrote entry " << k;
            }
        return {out.begin() + l.output_position, out.begin() + l.output_position + l.tile_count};
    }

private:
    pelkar_test::TeamSize team_{GetParam().on.team_size};
};
INSTANTIATE_TEST_SUITE_P(Instances, KernelTest, testing::ValuesIn(kernel_cases()), kernel_case_name);

TEST_P(KernelTest, SumsItsTiles) {
    const auto& row = this->row();
    const std::uint32_t block = 2 * row.tile_size;
    // Several iterations per thread; in the general family a ragged tail
    // too, and (T beyond the data) a tile with nothing to add.
    std::vector<Launch> launches{{block, 1}, {4 * block * 3, 3, 5, 2}};
    if (!row.pow2)
        launches.insert(launches.end(),
                        {{4 * block * 2 + row.tile_size + 1, 2, 1, 0}, {block - 1, 1}, {block + 1, 4, 0, 1}, {1, 2}});
    for (const Launch& l : launches) {
        const auto input = random_values(l.input_position + l.n + 64, l.n);
        for (bool on_host : {true, false}) {
            const auto partials = run(input, l, on_host);
            EXPECT_EQ(plain_sum(partials), plain_sum(std::span(input).subspan(l.input_position, l.n)))
                << "n = " << l.n << ", T = " << l.tile_count;
            // Tile t covers the blocks (r T + t) 2B: its sum alone is fixed too.
            for (std::uint32_t t = 0; t < l.tile_count; ++t) {
                std::uint32_t expected = 0;
                for (std::uint64_t b = t * block; b < l.n; b += std::uint64_t{block} * l.tile_count)
                    for (std::uint64_t k = b; k < std::min<std::uint64_t>(b + block, l.n); ++k)
                        expected += input[l.input_position + k];
                EXPECT_EQ(partials[t], expected) << "tile " << t << ", n = " << l.n;
            }
        }
    }
}

TEST_P(KernelTest, ReadsNothingOutsideTheInput) {
    // Elements around the input are huge: reading any of them changes a sum.
    const std::uint32_t n = row().pow2 ? 2 * row().tile_size : 2 * row().tile_size - 1;
    std::vector<std::uint32_t> input(n + 2, 0x40000000u);
    for (std::uint32_t k = 1; k <= n; ++k) input[k] = k;
    const auto partials = run(input, {n, 1, 1, 0}, true);
    EXPECT_EQ(partials[0], n * (n + 1) / 2);
}

class KernelBindingTest : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR(KernelBindingTest);

TEST_P(KernelBindingTest, BothViewsInOneArray) {
    const auto& row = *pelkar::find_dispatch_row(512, false);
    if (row.tile_size > view().get_accelerator().get_limits().max_tile_size)
        GTEST_SKIP() << "tiles of 512 threads exceed this accelerator's limits";
    const std::uint32_t n = 100000, tiles = 64;
    auto values = random_values(n + tiles, 3);
    pelkar::array both(static_cast<int>(values.size()), values, view());
    const pelkar::array_view<std::uint32_t> whole(both);
    pelkar::launch_reduction(view(), *row.kernel, {static_cast<int>(tiles), 512},
                             {whole.section(0, n), whole.section(n, tiles), n, tiles});
    std::vector<std::uint32_t> back(values.size());
    pelkar::copy(whole, pelkar::array_view<std::uint32_t>(static_cast<int>(back.size()), back));
    EXPECT_EQ(plain_sum(std::span(back).subspan(n)), plain_sum(std::span(values).first(n)));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + n, values.begin())) << "the input changed";
}

// The same in host memory: one view, two sections of it bound at once; the
// written one comes home at synchronize() and the read one stays as it was.
TEST_P(KernelBindingTest, BothViewsInOneHostMemory) {
    const auto& row = *pelkar::find_dispatch_row(512, false);
    if (row.tile_size > view().get_accelerator().get_limits().max_tile_size)
        GTEST_SKIP() << "tiles of 512 threads exceed this accelerator's limits";
    const std::uint32_t n = 100000, tiles = 64;
    const auto values = random_values(n + tiles, 4);
    std::vector<std::uint32_t> memory = values;
    const pelkar::array_view<std::uint32_t> whole(static_cast<int>(memory.size()), memory);
    pelkar::launch_reduction(view(), *row.kernel, {static_cast<int>(tiles), 512},
                             {whole.section(0, n), whole.section(n, tiles), n, tiles});
    whole.synchronize();
    EXPECT_EQ(plain_sum(std::span(memory).subspan(n)), plain_sum(std::span(values).first(n)));
    EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + n, values.begin())) << "the input changed";
}

// Each fill-device kernel the accelerator runs, both trees (the subgroup one
// only where the device adds across subgroups), launched directly: the tile
// sums add up to the view's sum for any tile count, tiles beyond the data
// included, and nothing past them is written.
struct FillCase {
    pelkar_test::AcceleratorCase on;
    std::uint32_t tile_size;
    bool subgroup;
};

void PrintTo(const FillCase& c, std::ostream* out) {
    *out << pelkar::fill_kernel(c.tile_size, c.subgroup)->name << " on ";
    pelkar_test::PrintTo(c.on, out);
}

std::vector<FillCase> fill_cases() {
    std::vector<FillCase> cases;
    for (const auto& on : pelkar_test::accelerator_cases(false)) {
        const pelkar::accelerator a(on.path);
        if (a.get_kind() == pelkar::device_kind::host_emulation) continue;  // plans as by default
        // A back end with no build of the kernel plans as by default too.
        const std::string back_end = on.path.substr(0, on.path.find(':'));
        for (std::uint32_t tile_size : pelkar::kFillTileSizes)
            for (bool subgroup : {true, false})
                if (pelkar::fill_kernel(tile_size, subgroup)->build_for(back_end) &&
                    tile_size <= a.get_limits().max_tile_size && (!subgroup || a.get_limits().subgroup_arithmetic))
                    cases.push_back({on, tile_size, subgroup});
    }
    return cases;
}

std::string fill_case_name(const testing::TestParamInfo<FillCase>& info) {
    return pelkar_test::case_name(info.param.on, false) + "_fill_kernel_" + std::to_string(info.param.tile_size) +
           (info.param.subgroup ? "_subgroup" : "_tile_shared");
}

class FillKernelTest : public testing::TestWithParam<FillCase> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FillKernelTest);
INSTANTIATE_TEST_SUITE_P(Instances, FillKernelTest, testing::ValuesIn(fill_cases()), fill_case_name);

TEST_P(FillKernelTest, TileSumsAddUpFromAnyPositionAndTileCount) {
    const auto on = pelkar::accelerator(GetParam().on.path).get_default_view();
    const std::uint32_t b = GetParam().tile_size;
    const pelkar::Kernel& kernel = *pelkar::fill_kernel(b, GetParam().subgroup);
    const auto values = random_values(4 * b * 4 * 9 + 64, b);
    pelkar::array data(static_cast<int>(values.size()), values, on);
    struct Launch {
        int position;
        std::uint32_t n, tiles;
    };
    // Whole trips of four vectors, the one-vector rest, heads of 1 to 3 words,
    // tails of 1 to 3, and more tiles than the data needs.
    for (const Launch l : {Launch{0, 4 * b * 4 * 9, 3},
                           {1, 4 * b * 4 * 2 + 4 * b + 6, 2},
                           {3, 4 * b * 5 + 1, 1},
                           {2, 3, 4},
                           {1, 1, 1},
                           {0, 4 * b * 2 - 1, 7}}) {
        std::vector<std::uint32_t> out(l.tiles + 2, 0xDEADBEEF);
        const pelkar::array_view<std::uint32_t> out_whole(static_cast<int>(out.size()), out);
        const auto in = pelkar::array_view<std::uint32_t>(data).section(l.position, static_cast<int>(l.n));
        pelkar::launch_reduction(on, kernel, {static_cast<int>(l.tiles), static_cast<int>(b)},
                                 {in, out_whole.section(0, static_cast<int>(l.tiles)), l.n, l.tiles});
        out_whole.synchronize();
        const std::string label = "position " + std::to_string(l.position) + ", n = " + std::to_string(l.n) + ", " +
                                  std::to_string(l.tiles) + " tiles";
        EXPECT_EQ(plain_sum(std::span(out).first(l.tiles)), plain_sum(std::span(values).subspan(l.position, l.n)))
            << label;
        EXPECT_EQ(out[l.tiles], 0xDEADBEEF) << label;
        EXPECT_EQ(out[l.tiles + 1], 0xDEADBEEF) << label;
    }
}

}  // namespace
