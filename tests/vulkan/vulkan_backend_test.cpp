// What only the Vulkan back end does: its device list in CI, the validation
// layer's wiring, the driver's loop limit, device limits, launch refusals and
// the staging of host memory. The kernel and Reducer tests that run on every
// accelerator cover the sums themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/vulkan/testing.hpp"
#include "reduction/kernel_launch.hpp"
#include "reduction/reduce_params.hpp"
#include "tests/refusals.hpp"
#include "tests/test_data.hpp"

namespace {

using pelkar::array;
using pelkar::array_view;
using pelkar_test::plain_sum;
using pelkar_test::random_values;

std::vector<std::string> vulkan_paths() {
    std::vector<std::string> paths;
    for (const auto& a : pelkar::accelerator::get_all()) {
        const std::string path(a.get_device_path());
        if (path.starts_with("vulkan:")) paths.push_back(path);
    }
    return paths;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Exact figures that only hold for Mesa's lavapipe (llvmpipe).
bool is_llvmpipe(const pelkar::accelerator& a) {
    return std::string(a.get_description()).find("llvmpipe") != std::string::npos;
}

TEST(VulkanDevices, AreListedWhenCiAsksForThem) {
    const auto paths = vulkan_paths();
    if (std::getenv("CI") == nullptr && paths.empty()) GTEST_SKIP() << "no Vulkan device on this machine";
    ASSERT_FALSE(paths.empty()) << "CI is set, so a Vulkan device (lavapipe at least) must be listed";
    for (const auto& path : paths) {
        const pelkar::accelerator a(path);
        EXPECT_FALSE(a.get_description().empty()) << path;
        EXPECT_NE(a.get_kind(), pelkar::device_kind::host_emulation) << path;
    }
}

class VulkanTest : public testing::TestWithParam<std::string> {
protected:
    pelkar::accelerator device() const { return pelkar::accelerator(GetParam()); }
    pelkar::accelerator_view view() const { return device().get_default_view(); }

    // A launch of instance (tile_size, pow2) over T tiles, summed on the host.
    std::uint32_t launch_and_sum(std::uint32_t tile_size, bool pow2, std::uint32_t tile_count,
                                 const array_view<std::uint32_t>& input, std::uint32_t n) const {
        const auto* row = pelkar::find_dispatch_row(tile_size, pow2);
        std::vector<std::uint32_t> partial(tile_count);
        const array_view<std::uint32_t> output(static_cast<int>(tile_count), partial);
        output.mark_write_only();
        pelkar::launch_reduction(view(), *row->kernel, {static_cast<int>(tile_count), static_cast<int>(tile_size)},
                                 {input, output, n, tile_count});
        output.synchronize();
        return plain_sum(partial);
    }
};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VulkanTest);
INSTANTIATE_TEST_SUITE_P(Vulkan, VulkanTest, testing::ValuesIn(vulkan_paths()), test_name);

// A layer that stays silent would let every validated test pass unnoticed.
TEST_P(VulkanTest, ValidationLayerReportsAProvokedError) {
    if (pelkar::vulkan::testing::active_validation() == pelkar::vulkan::testing::ValidationMode::off)
        GTEST_SKIP() << "the validation layer is not in use (PELKAR_VULKAN_VALIDATION unset or layer missing)";
    try {
        pelkar::vulkan::testing::provoke_validation_error(device());
        FAIL() << "the layer did not report a buffer without usage flags";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find("VUID-VkBufferCreateInfo-usage-requiredbitmask"), std::string::npos)
            << e.what();
    }
    // The report is consumed: the device goes on working.
    const auto values = random_values(1000, 3);
    array data(1000, values, view());
    EXPECT_EQ(pelkar::Reducer(view()).reduce(array_view<std::uint32_t>(data)), plain_sum(values));
}

// lavapipe returns 0 for reads past a buffer, so only GPU-assisted validation
// shows them: a power-of-two instance on an n that 2B does not divide reads
// in[3] of a three-element array. Run only by its own CTest entry, which sets
// PELKAR_VULKAN_VALIDATION=gpu-assisted (CMakeLists.txt beside this file);
// a missing layer fails it in CI.
TEST_P(VulkanTest, GpuAssistedValidationSeesAReadPastTheInput) {
    if (pelkar::vulkan::testing::active_validation() != pelkar::vulkan::testing::ValidationMode::gpu_assisted) {
        ASSERT_EQ(std::getenv("CI"), nullptr) << "GPU-assisted validation is not in use: is the Khronos layer missing?";
        GTEST_SKIP() << "needs PELKAR_VULKAN_VALIDATION=gpu-assisted and the layer";
    }
    const std::vector<std::uint32_t> values{1, 2, 3};
    array data(3, values, view());
    try {
        launch_and_sum(2, true, 1, array_view<std::uint32_t>(data), 3);
        FAIL() << "GPU-assisted validation did not report the read past the input";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find("out of bounds"), std::string::npos) << e.what();
    }
}

// llvmpipe ends a shader's loops after 65,535 iterations in all. A launch
// needing more must fail, never return a partial sum; below the limit, and on
// drivers without one, the sum is exact. Each refusal is followed by a launch
// that must again be right.
TEST_P(VulkanTest, LoopLimitOfTheDriverNeverGivesAWrongSum) {
    struct Case {
        std::uint32_t tile_size;
        bool pow2;
        std::uint32_t n;
        bool beyond_llvmpipe_limit;  // more than 65,535 iterations with one tile
    };
    const Case cases[] = {
        {1, true, 2 * 65535, false},       // exactly the limit
        {1, true, 2 * 65536, true},        // one iteration more
        {1, false, 2 * 65535 - 1, false},  // general family, last iteration single
        {1, false, 1 << 20, true},         {8, true, 16 * 65535, false}, {8, true, 1 << 20, true},  // 65,536 iterations
        {16, false, (1 << 20) - 5, false},  // 32,768 iterations, as many as any plan needs
    };
    const auto values = random_values(1 << 20, 5);
    array data(static_cast<int>(values.size()), values, view());
    const array_view<std::uint32_t> whole(data);
    for (const auto& c : cases) {
        const std::string label =
            "B = " + std::to_string(c.tile_size) + (c.pow2 ? " pow2" : " general") + ", n = " + std::to_string(c.n);
        const std::uint32_t expected = plain_sum(std::span(values).first(c.n));
        try {
            EXPECT_EQ(launch_and_sum(c.tile_size, c.pow2, 1, whole.section(0, static_cast<int>(c.n)), c.n), expected)
                << label;
            EXPECT_FALSE(c.beyond_llvmpipe_limit && is_llvmpipe(device()))
                << label << ": llvmpipe did not refuse a launch beyond its loop limit";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_TRUE(c.beyond_llvmpipe_limit) << label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("ended its loop early"), std::string::npos) << e.what();
        }
    }

    // Cut short while writing device memory: the copy that reads it fails.
    array sums(1, std::vector<std::uint32_t>{0}, view());
    pelkar::launch_reduction(view(), *pelkar::find_dispatch_row(1, true)->kernel, {1, 1},
                             {whole, array_view<std::uint32_t>(sums), 1 << 20, 1});
    std::vector<std::uint32_t> sum(1);
    try {
        pelkar::copy(array_view<std::uint32_t>(sums), array_view<std::uint32_t>(1, sum));
        EXPECT_EQ(sum[0], plain_sum(values));
        EXPECT_FALSE(is_llvmpipe(device())) << "llvmpipe did not refuse a launch beyond its loop limit";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find("ended its loop early"), std::string::npos) << e.what();
    }
}

// lavapipe binds at most 128 MiB: an array one word longer is held in two
// pieces, which reduce() sums one launch each; a launch of the whole view,
// which no binding holds, is refused rather than summed wrong.
TEST_P(VulkanTest, ViewBeyondMaxStorageBufferRangeIsSummedInPieces) {
    const std::uint32_t n = (1u << 25) + 1;
    array data(static_cast<int>(n), std::vector<std::uint32_t>(n, 3), view());
    const array_view<std::uint32_t> whole(data);
    pelkar::Reducer reducer(view());
    EXPECT_EQ(reducer.reduce(whole), 3 * n);
    if (whole.bindable_extent() == static_cast<int>(n)) return;  // a device whose binding holds it all
    std::vector<std::uint32_t> sums(64);
    try {
        pelkar::launch_reduction(view(), *pelkar::find_dispatch_row(128, false)->kernel, {64, 128},
                                 {whole, array_view<std::uint32_t>(64, sums), n, 64});
        FAIL() << "a launch bound a view beyond one binding";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find("runs into the next piece"), std::string::npos) << e.what();
        EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument);
    }
    // The same Reducer, once more, is right.
    EXPECT_EQ(reducer.reduce(whole.section(1, n - 1)), 3 * (n - 1));
}

// An array one word larger than the largest memory heap (lavapipe's one heap
// has 2 GiB) is refused before anything of it is allocated.
TEST_P(VulkanTest, ArrayBeyondTheMemoryHeapIsRefused) {
    std::uint64_t largest = 0;
    for (const auto& heap : device().get_limits().heaps) largest = std::max(largest, heap.size_bytes);
    if (largest / 4 + 1 > std::numeric_limits<int>::max()) GTEST_SKIP() << "no array extent exceeds the heap";
    try {
        array too_large(static_cast<int>(largest / 4 + 1), {}, view());
        FAIL() << "an array of " << largest + 4 << " bytes was allocated";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find("largest memory heap has " + std::to_string(largest) + " bytes"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(e.get_error_code(), pelkar::kOutOfDeviceMemory);
    }
}

TEST_P(VulkanTest, LaunchesTheBackEndCannotRunAreRefused) {
    const auto* row = pelkar::find_dispatch_row(64, false);
    const pelkar::Kernel no_image{"no_image", 64, 64, {}};
    const pelkar::Kernel wrong_tile{"wrong_tile", 32, 32, row->kernel->builds};
    const std::vector<std::byte> too_many(132), not_words(6);
    const pelkar::ReduceParams fitting{0, 0, 128, 1};
    const auto fitting_bytes = std::as_bytes(std::span(&fitting, 1));
    struct Case {
        const char* label;
        const pelkar::Kernel& kernel;
        std::span<const std::byte> params;
        const char* message;
    };
    const Case cases[] = {
        {"no SPIR-V image", no_image, fitting_bytes, "no SPIR-V image"},
        {"tile size differs from the image", wrong_tile, fitting_bytes, "local size of 64"},
        {"parameters beyond the push-constant limit", *row->kernel, too_many, "parameter block of 132"},
        {"parameters not whole words", *row->kernel, not_words, "parameter block of 6"},
    };
    std::vector<std::uint32_t> values(128, 1), partial(1);
    array data(128, values, view());
    for (const auto& c : cases) {
        const array_view<std::uint32_t> output(1, partial);
        pelkar_test::expect_refusal_mentioning(
            [&] {
                pelkar::launch(view(), c.kernel, {1, static_cast<int>(c.kernel.tile_size)},
                               array_view<std::uint32_t>(data), output, c.params);
                output.synchronize();
            },
            c.message, pelkar::kInvalidArgument, c.label);
    }
}

// Host memory as the input, and as both bindings at once; the output is not
// write-only, so entries the kernel does not write keep their values.
TEST_P(VulkanTest, HostMemoryBoundToALaunchGoesThroughStaging) {
    constexpr std::uint32_t kN = 5000, kTiles = 3, kSentinel = 0xC0FFEEu;
    const auto values = random_values(kN, 9);
    const auto* row = pelkar::find_dispatch_row(128, false);
    const pelkar::launch_shape shape{kTiles, 128};

    auto input = values;
    std::vector<std::uint32_t> partial(8, kSentinel);
    const array_view<std::uint32_t> host_input(kN, input), output(8, partial);
    pelkar::launch_reduction(view(), *row->kernel, shape, {host_input, output, kN, kTiles});
    output.synchronize();
    EXPECT_EQ(plain_sum(std::span(partial).first(kTiles)), plain_sum(values));
    for (std::uint32_t t = kTiles; t < partial.size(); ++t) EXPECT_EQ(partial[t], kSentinel) << "entry " << t;

    // Input at the front of one container, the tiles' sums behind it.
    auto both = values;
    both.resize(kN + kTiles, kSentinel);
    const array_view<std::uint32_t> shared(kN + kTiles, both);
    pelkar::launch_reduction(view(), *row->kernel, shape,
                             {shared.section(0, kN), shared.section(kN, kTiles), kN, kTiles});
    shared.synchronize();
    EXPECT_EQ(plain_sum(std::span(both).subspan(kN)), plain_sum(values));
    EXPECT_TRUE(std::equal(values.begin(), values.end(), both.begin())) << "the input was overwritten";
}

// More launches in flight than the back end has command buffers, their
// outputs synchronised in reverse; an output dropped unsynchronised, and an
// input array destroyed while its launch may still run.
TEST_P(VulkanTest, OutstandingLaunchesAndEarlyReleasesKeepTheirSums) {
    constexpr int kLaunches = 7, kN = 1 << 16;
    const auto values = random_values(kN, 21);
    // 256 threads per tile, or the most that the device allows.
    std::uint32_t tile = 256;
    while (tile > device().get_limits().max_tile_size) tile /= 2;
    const auto* row = pelkar::find_dispatch_row(tile, true);
    const pelkar::launch_shape shape{16, static_cast<int>(tile)};
    array data(kN, values, view());

    std::vector<std::vector<std::uint32_t>> partials(kLaunches, std::vector<std::uint32_t>(16));
    std::vector<array_view<std::uint32_t>> outputs;
    for (int k = 0; k < kLaunches; ++k) {
        outputs.emplace_back(16, partials[k]);
        const std::uint32_t n = kN >> (k % 4);
        pelkar::launch_reduction(view(), *row->kernel, shape, {array_view<std::uint32_t>(data), outputs.back(), n, 16});
    }
    for (int k = kLaunches - 1; k >= 0; --k) {
        outputs[k].synchronize();
        EXPECT_EQ(plain_sum(partials[k]), plain_sum(std::span(values).first(kN >> (k % 4)))) << "launch " << k;
    }

    {
        std::vector<std::uint32_t> dropped(16);
        const array_view<std::uint32_t> never_synchronized(16, dropped);
        pelkar::launch_reduction(view(), *row->kernel, shape,
                                 {array_view<std::uint32_t>(data), never_synchronized, kN, 16});
    }

    std::vector<std::uint32_t> partial(16);
    const array_view<std::uint32_t> output(16, partial);
    {
        array temporary(kN, values, view());
        pelkar::launch_reduction(view(), *row->kernel, shape, {array_view<std::uint32_t>(temporary), output, kN, 16});
    }
    output.synchronize();
    EXPECT_EQ(plain_sum(partial), plain_sum(values));
}

}  // namespace

namespace {

// vkCmdCopyBuffer forbids overlapping ranges, so a copy within one array goes
// through host memory, inside the one call that holds the device; the result
// is that of memmove, in both directions.
TEST_P(VulkanTest, OverlappingCopyWithinOneArrayActsLikeMemmove) {
    constexpr int kN = 1000, kShift = 10;
    const auto values = random_values(kN, 31);
    for (const bool forward : {true, false}) {
        array data(kN, values, view());
        const array_view<std::uint32_t> whole(data);
        const int from = forward ? 0 : kShift, to = forward ? kShift : 0;
        pelkar::copy(whole.section(from, kN - kShift), whole.section(to, kN - kShift));
        std::vector<std::uint32_t> expected = values, seen(kN);
        std::memmove(expected.data() + to, values.data() + from, (kN - kShift) * sizeof(std::uint32_t));
        pelkar::copy(whole, array_view<std::uint32_t>(kN, seen));
        EXPECT_EQ(seen, expected) << (forward ? "forward" : "backward");
    }
}

}  // namespace

namespace {

// Timestamps around each dispatch while a launch timer lives: a reduce adds
// its kernels' time, which lies inside the wall time of the call; copies add
// nothing, and launches made before the timer are not counted. The host
// emulation has no device clock.
TEST_P(VulkanTest, LaunchTimerCountsTheKernelsOfAReduce) {
    if (!pelkar::launch_timer(view()).elapsed_device_ms())
        GTEST_SKIP() << "the compute queue of " << GetParam() << " has no timestamps";
    const auto values = random_values(1 << 22, 41);
    array data(static_cast<int>(values.size()), values, view());
    pelkar::Reducer reducer(view());
    EXPECT_EQ(reducer.reduce(array_view<std::uint32_t>(data)), plain_sum(values));  // pipelines compiled

    const pelkar::launch_timer timer(view());
    EXPECT_EQ(timer.elapsed_device_ms(), 0.0) << "launches before the timer were counted";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reducer.reduce(array_view<std::uint32_t>(data)), plain_sum(values));
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double kernel_ms = *timer.elapsed_device_ms();
    EXPECT_GT(kernel_ms, 0.0);
    EXPECT_LE(kernel_ms, wall_ms);

    std::vector<std::uint32_t> back(values.size());
    pelkar::copy(array_view<std::uint32_t>(data), array_view<std::uint32_t>(static_cast<int>(back.size()), back));
    EXPECT_EQ(*timer.elapsed_device_ms(), kernel_ms) << "a copy was counted";
    EXPECT_FALSE(pelkar::launch_timer(pelkar::accelerator("host").get_default_view()).elapsed_device_ms());
}

}  // namespace

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// PELKAR_DEVICE_PROFILE_TICKS=K makes the profile layer read each timed
// launch as K ticks of the profile's counter, across its wrap: the timer must
// add K times the tick's period per launch, and a second timer must count
// from zero whatever a first one has counted.
TEST_P(VulkanTest, LaunchTimerAddsTheProfilesTicks) {
    const std::string ticks_text = environment("PELKAR_DEVICE_PROFILE_TICKS");
    if (ticks_text.empty()) GTEST_SKIP() << "needs PELKAR_DEVICE_PROFILE_TICKS (its own ctest entry)";
    const std::pair<const char*, float> periods[] = {{"minimum", 83.333336f}, {"raspberry_pi", 52.083332f}};
    const std::string profile = environment("PELKAR_DEVICE_PROFILE");
    const auto period =
        std::find_if(std::begin(periods), std::end(periods), [&](const auto& p) { return profile == p.first; });
    ASSERT_NE(period, std::end(periods)) << "no tick period known for profile " << profile;
    const double launch_ms = std::stod(ticks_text) * period->second / 1e6;
    const auto values = random_values(4096, 43);
    array data(static_cast<int>(values.size()), values, view());
    const auto launch = [&] {
        EXPECT_EQ(launch_and_sum(128, true, 4, array_view<std::uint32_t>(data), 4096), plain_sum(values));
    };
    launch();  // the pipeline compiled, untimed

    const pelkar::launch_timer first(view());
    for (int k = 0; k < 3; ++k) launch();
    EXPECT_NEAR(*first.elapsed_device_ms(), 3 * launch_ms, 1e-9 * launch_ms);
    const pelkar::launch_timer second(view());
    EXPECT_EQ(second.elapsed_device_ms(), 0.0);
    launch();
    EXPECT_NEAR(*second.elapsed_device_ms(), launch_ms, 1e-9 * launch_ms);
    EXPECT_NEAR(*first.elapsed_device_ms(), 4 * launch_ms, 1e-9 * launch_ms);
}

// A device that reports a timestampPeriod of 0 (PELKAR_DEVICE_PROFILE_TIMESTAMP_PERIOD,
// its own ctest entry) gives no time: its timer is empty, not a count of 0
// ms that a benchmark would print as kernel time.
TEST_P(VulkanTest, ATimestampPeriodOfZeroKeepsNoTime) {
    if (environment("PELKAR_DEVICE_PROFILE_TIMESTAMP_PERIOD") != "0")
        GTEST_SKIP() << "needs PELKAR_DEVICE_PROFILE_TIMESTAMP_PERIOD=0 (its own ctest entry)";
    const auto values = random_values(4096, 44);
    array data(static_cast<int>(values.size()), values, view());
    const pelkar::launch_timer timer(view());
    EXPECT_EQ(launch_and_sum(128, true, 4, array_view<std::uint32_t>(data), 4096), plain_sum(values));
    EXPECT_EQ(timer.elapsed_device_ms(), std::nullopt) << "a clock without a period was counted as timed";
}

// Host views of 100 growing sizes, each summed and made into an array and
// read back: the staging pool replaces a free buffer that is too small rather
// than add one per size, so that it holds about the largest request, not the
// sum of them all. What earlier tests of the process left in the pool stays.
TEST_P(VulkanTest, StagingPoolHoldsAboutTheLargestOfGrowingRequests) {
    pelkar::Reducer reducer(view());
    const std::uint64_t before = pelkar::vulkan::testing::staging_bytes(device());
    std::uint64_t largest = 0;
    for (int k = 0; k < 100; ++k) {
        const auto values = random_values(4096 + 1024 * static_cast<std::size_t>(k), 45 + k);  // 16 to 412 KiB
        std::vector<std::uint32_t> memory = values;
        const int extent = static_cast<int>(values.size());
        EXPECT_EQ(reducer.reduce(array_view<std::uint32_t>(extent, memory)), plain_sum(values)) << "size " << k;
        array data(extent, values, view());
        pelkar::copy(array_view<std::uint32_t>(data), array_view<std::uint32_t>(extent, memory));
        EXPECT_EQ(memory, values) << "size " << k;
        largest = std::uint64_t{4} * values.size();
    }
    const std::uint64_t held = pelkar::vulkan::testing::staging_bytes(device());
    std::printf("staging pool after 100 growing sizes up to %llu bytes: %llu bytes\n",
                static_cast<unsigned long long>(largest), static_cast<unsigned long long>(held));
    EXPECT_GE(held, largest);
    EXPECT_LE(held, before + 2 * largest + (64u << 10));
}

// Each device class gets the memory each use needs: arrays in the device's
// own memory (on a discrete GPU the part the host cannot map), uploads through
// coherent memory that the host writes past its cache, read-back through
// cached memory (on Mali not coherent, so that reading needs an invalidate).
// PELKAR_DEVICE_PROFILE names the profile that the test layer makes lavapipe
// report; unset, lavapipe's one type has every flag.
TEST_P(VulkanTest, MemoryOfEachUseFitsTheDeviceClass) {
    using Traits = pelkar::vulkan::testing::MemoryTraits;
    struct Expected {
        const char* profile;
        Traits arrays, uploads, read_back;
    };
    constexpr Traits kEverything{true, true, true, true}, kUnified{true, true, true, false};
    const Expected table[] = {
        {"", kEverything, kEverything, kEverything},
        {"minimum", kUnified, kUnified, kUnified},
        {"raspberry_pi", kUnified, kUnified, kUnified},
        {"discrete", {true, false, false, false}, {false, true, true, false}, {false, true, true, true}},
        {"mali", kUnified, kUnified, {true, true, false, true}},
        {"non_coherent", {true, true, false, true}, {true, true, false, false}, {true, true, false, true}},
    };
    const std::string profile = environment("PELKAR_DEVICE_PROFILE");
    if (profile.empty() && !is_llvmpipe(device())) GTEST_SKIP() << "the memory types are known for lavapipe only";
    const auto row =
        std::find_if(std::begin(table), std::end(table), [&](const Expected& e) { return e.profile == profile; });
    ASSERT_NE(row, std::end(table)) << "no expectation for profile " << profile;
    const auto chosen = pelkar::vulkan::testing::chosen_memory(device());
    const auto text = [](const Traits& t) {
        return std::string(t.device_local ? "device-local " : "") + (t.host_visible ? "host-visible " : "") +
               (t.host_coherent ? "coherent " : "") + (t.host_cached ? "cached" : "");
    };
    EXPECT_EQ(chosen.arrays, row->arrays) << "arrays: " << text(chosen.arrays);
    EXPECT_EQ(chosen.uploads, row->uploads) << "uploads: " << text(chosen.uploads);
    EXPECT_EQ(chosen.read_back, row->read_back) << "read-back: " << text(chosen.read_back);

    // Every path through that memory keeps the values: upload, read-back of a
    // section (not at an atom's start), a kernel's host output.
    const auto values = random_values(100003, 51);
    array data(static_cast<int>(values.size()), values, view());
    EXPECT_EQ(pelkar::vulkan::testing::memory_of(array_view<std::uint32_t>(data)), row->arrays)
        << "an array: " << text(pelkar::vulkan::testing::memory_of(array_view<std::uint32_t>(data)));
    std::vector<std::uint32_t> back(1001);
    pelkar::copy(array_view<std::uint32_t>(data).section(17, 1001), array_view<std::uint32_t>(1001, back));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), values.begin() + 17));
    EXPECT_EQ(pelkar::Reducer(view()).reduce(array_view<std::uint32_t>(data)), plain_sum(values));
}

// PELKAR_DEVICE_PROFILE_FAULTS=submit:k or wait:k makes the test layer report
// the device lost at that call. The call that sees it says so and names it;
// every later call on the device fails at once in the same words, nothing
// waits for work that will never complete, and other accelerators go on.
TEST_P(VulkanTest, LostDeviceFailsEveryLaterCallAtOnce) {
    const std::string faults = environment("PELKAR_DEVICE_PROFILE_FAULTS");
    const bool at_submit = faults.starts_with("submit:"), at_wait = faults.starts_with("wait:");
    if (!at_submit && !at_wait) GTEST_SKIP() << "needs PELKAR_DEVICE_PROFILE_FAULTS=submit:k or wait:k";
    const std::string call = at_submit ? "submit" : "waitForFences";
    const auto values = random_values(5000, 61);

    std::string first_failure;
    std::optional<array> kept;
    for (int attempt = 0; attempt < 50 && first_failure.empty(); ++attempt) {
        try {
            kept.reset();
            kept.emplace(static_cast<int>(values.size()), values, view());
            EXPECT_EQ(pelkar::Reducer(view()).reduce(array_view<std::uint32_t>(*kept)), plain_sum(values));
        } catch (const pelkar::runtime_exception& e) {
            first_failure = e.what();
            EXPECT_EQ(e.get_error_code(), pelkar::kDeviceLost) << e.what();
        }
    }
    ASSERT_FALSE(first_failure.empty()) << "the injected loss never came";
    RecordProperty("first_failure", first_failure);
    EXPECT_NE(first_failure.find(call), std::string::npos) << first_failure;

    // Every refusal names the first failure, however many came before it
    // (whose message names the device too; the refusal says it once).
    const std::string device_named = "Vulkan device \"" + GetParam() + "\"";
    const std::string first_cause =
        first_failure.starts_with(device_named + ": ") ? first_failure.substr(device_named.size() + 2) : first_failure;
    const std::string refusal = device_named + " is lost and takes no more work; it was lost at: " + first_cause;
    const auto expect_lost = [&](const char* label, const std::function<void()>& action) {
        try {
            action();
            ADD_FAILURE() << label << ": succeeded on a lost device";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_EQ(e.get_error_code(), pelkar::kDeviceLost) << label << ": " << e.what();
            EXPECT_EQ(e.what(), refusal) << label;
        }
    };
    std::vector<std::uint32_t> host(values.size());
    expect_lost("new array", [&] { array(16, std::span(values).first(16), view()); });
    expect_lost("new Reducer", [&] { pelkar::Reducer again(view()); });
    if (kept) {
        expect_lost("read-back",
                    [&] { pelkar::copy(array_view<std::uint32_t>(*kept), array_view<std::uint32_t>(5000, host)); });
        expect_lost("write",
                    [&] { pelkar::copy(array_view<std::uint32_t>(5000, host), array_view<std::uint32_t>(*kept)); });
    }
    expect_lost("launch", [&] { launch_and_sum(128, false, 1, array_view<std::uint32_t>(5000, host), 5000); });
    kept.reset();  // goes without waiting for the lost device

    const pelkar::accelerator host_emulation("host");
    array on_host(static_cast<int>(values.size()), values, host_emulation.get_default_view());
    EXPECT_EQ(pelkar::Reducer(host_emulation.get_default_view()).reduce(array_view<std::uint32_t>(on_host)),
              plain_sum(values));
}

// PELKAR_DEVICE_PROFILE_FAULTS=allocate:k or pipeline:k fails one allocation
// or pipeline, wherever it falls (the device's first objects, an array, a
// staging buffer, a Reducer's kernels): that one call fails with
// kOutOfDeviceMemory, and every call before and after it is right.
TEST_P(VulkanTest, OutOfMemoryFailsOneCallAndLeavesTheDeviceUsable) {
    const std::string faults = environment("PELKAR_DEVICE_PROFILE_FAULTS");
    const bool at_allocate = faults.starts_with("allocate:"), at_pipeline = faults.starts_with("pipeline:");
    if (!at_allocate && !at_pipeline) GTEST_SKIP() << "needs PELKAR_DEVICE_PROFILE_FAULTS=allocate:k or pipeline:k";
    const auto values = random_values(300000, 71);
    int failures = 0;
    for (int attempt = 0; attempt < 12; ++attempt) {
        try {
            pelkar::Reducer reducer(view());
            array data(static_cast<int>(values.size()), values, view());
            EXPECT_EQ(reducer.reduce(array_view<std::uint32_t>(data)), plain_sum(values)) << "attempt " << attempt;
            std::vector<std::uint32_t> host = values;
            EXPECT_EQ(launch_and_sum(64, false, 4, array_view<std::uint32_t>(static_cast<int>(host.size()), host),
                                     static_cast<std::uint32_t>(host.size())),
                      plain_sum(values))
                << "attempt " << attempt;
        } catch (const pelkar::runtime_exception& e) {
            if (++failures == 1) RecordProperty("failure", e.what());
            EXPECT_EQ(e.get_error_code(), pelkar::kOutOfDeviceMemory) << e.what();
            EXPECT_NE(std::string(e.what()).find(at_allocate ? "llocateMemory" : "ipeline"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(failures, 1);
}

}  // namespace

namespace {

// A section of an array is bound from the aligned offset at or before it
// (minStorageBufferOffsetAlignment: 16 on lavapipe, 256 on the minimum and
// Mali profiles, whose layer refuses any other), and the kernel finds its
// first element inside that range.
TEST_P(VulkanTest, SectionsAreBoundFromAnAlignedOffset) {
    const auto values = random_values(20000, 81);
    array data(static_cast<int>(values.size()), values, view());
    const array_view<std::uint32_t> whole(data);
    pelkar::Reducer reducer(view());
    struct Case {
        int position, extent;
    };
    for (const Case c : {Case{1, 5000}, Case{63, 1}, Case{64, 4096}, Case{1000, 19000}, Case{4097, 333}}) {
        const auto expected = plain_sum(std::span(values).subspan(c.position, c.extent));
        EXPECT_EQ(reducer.reduce(whole.section(c.position, c.extent)), expected)
            << "section at " << c.position << " of " << c.extent;
    }
}

}  // namespace
