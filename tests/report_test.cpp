// The pieces of the report and the host reference pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <pelkar/selftest.hpp>

namespace {

// The tick count is the total for 100 passes in milliseconds, so ticks / 100 is the mean time
// shown. Throughput is 16777216 * 100 additions over ticks / 1000 seconds: 500 ticks give
// 1677721600 / 0.5 s, or 3.35544 GFlops.
TEST(Report, FormatsAPassFromTicksAndSum) {
    struct Case {
        std::uint32_t ticks;
        const char* expected;
    };
    // The two ends of the range matter most: 0 ticks divides by zero in floating point and must
    // print "inf", and the largest 32-bit count switches to exponent notation. The sum 4294967295
    // would show as -1 if it were ever printed as signed.
    const Case cases[] = {
        {0, "Done. Value = 4294967295, CPU time = 0 ms (inf GFlops)"},
        {500, "Done. Value = 4294967295, CPU time = 5 ms (3.35544 GFlops)"},
        {312, "Done. Value = 4294967295, CPU time = 3.12 ms (5.37731 GFlops)"},
        {4294967295u, "Done. Value = 4294967295, CPU time = 4.29497e+07 ms (3.90625e-07 GFlops)"},
    };
    for (const Case& c : cases) {
        std::ostringstream line;
        pelkar::selftest::write_pass_result(line, "CPU", 4294967295u, c.ticks);
        EXPECT_EQ(line.str(), c.expected) << c.ticks << " ticks";
    }
    std::ostringstream gpu;
    pelkar::selftest::write_pass_result(gpu, "GPU", 7, 500);
    EXPECT_EQ(gpu.str(), "Done. Value = 7, GPU time = 5 ms (3.35544 GFlops)");
}

// Unsigned subtraction gives the distance modulo 2^32: from 0xFFFFFF00 there are 256 ticks to the
// wrap and 0xF4 = 244 after it, 500 in all.
TEST(Report, ElapsedTicksSurviveAWrapOfTheCounter) {
    EXPECT_EQ(pelkar::selftest::elapsed_ticks(100, 600), 500u);
    EXPECT_EQ(pelkar::selftest::elapsed_ticks(0xFFFFFF00u, 0x000000F4u), 500u);
    EXPECT_EQ(pelkar::selftest::elapsed_ticks(7, 7), 0u);
}

TEST(Report, Verdict) {
    std::ostringstream passed, failed;
    pelkar::selftest::write_verdict(passed, true);
    pelkar::selftest::write_verdict(failed, false);
    EXPECT_EQ(passed.str(), "Result: PASSED\n");
    EXPECT_EQ(failed.str(), "Result: FAILED\n");
}

// "1 element", "2 elements": the report's first line, over sides that pass.
TEST(Report, CountsTheElementsInItsFirstLine) {
    const pelkar::selftest::BenchmarkSides sides{
        [](std::span<const std::uint32_t> values) { return pelkar::selftest::host_sum(values); },
        [](std::span<const std::uint32_t> values) -> pelkar::selftest::AcceleratorPass {
            // The sum is taken while the side is being set up and captured by value, so the
            // returned callable holds a number and not the span.
            return [sum = pelkar::selftest::host_sum(values)] { return sum; };
        }};
    const struct {
        std::size_t count;
        const char* first_line;
    } cases[] = {{1, "Reducing 1 element\n\n"}, {2, "Reducing 2 elements\n\n"}, {0, "Reducing 0 elements\n\n"}};
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_TRUE(pelkar::selftest::run_benchmark(out, std::vector<std::uint32_t>(c.count, 7u), sides));
        // Only the opening is compared, because the timings that follow differ from run to run.
        EXPECT_EQ(out.str().substr(0, std::string(c.first_line).size()), c.first_line) << c.count << " elements";
    }
}

TEST(HostPass, AddsInIndexOrderModulo2To32) {
    EXPECT_EQ(pelkar::selftest::host_sum(std::vector<std::uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu}), 0xFFFFFFFEu);
    // The largest element, 1000 * 4000000, still fits in 32 bits, so no element wraps by itself;
    // the total, 2002000000000, passes 2^32 hundreds of times.
    std::vector<std::uint32_t> values(1001);
    for (std::uint32_t k = 0; k < values.size(); ++k) values[k] = k * 4000000u;
    std::uint32_t expected = 0;
    for (std::uint32_t v : values) expected += v;
    EXPECT_EQ(pelkar::selftest::host_sum(values), expected);
    EXPECT_EQ(pelkar::selftest::host_sum({}), 0u);
}

TEST(TestData, IsOneRandPerElementAfterSeedingFromTheClock) {
    // The clock may move on during the call, so it is read on both sides and either reading is
    // accepted as the seed.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    const auto data = pelkar::selftest::make_test_data();
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    // The size must stop the test if wrong: the replay below walks the data itself, so an empty
    // vector would match any seed.
    ASSERT_EQ(data.size(), pelkar::selftest::kElementCount);
    // Reseeds the process-wide generator and replays the draws in element order; one extra or
    // missing draw puts the rest out of step.
    auto drawn_from = [&](std::uint32_t seed) {
        std::srand(seed);
        for (std::uint32_t v : data)
            if (v != static_cast<std::uint32_t>(std::rand())) return false;
        return true;
    };
    EXPECT_TRUE(drawn_from(before) || (after != before && drawn_from(after)));
}

}  // namespace
