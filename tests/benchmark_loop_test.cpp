// The driver's own timed loops, over injected passes that count their calls
// and sum wrong on purpose: every pass runs, and the verdict looks at all of
// them. No figure of time is asserted here.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/selftest.hpp>
#include "accel/host/testing.hpp"
#include "test_data.hpp"

namespace {

using pelkar::selftest::AcceleratorPass;
using pelkar::selftest::BenchmarkSides;
using pelkar::selftest::kIterations;

// The report of run_benchmark, all but its figures of time.
struct Report {
    std::uint32_t cpu_value;
    std::uint32_t gpu_value;
    std::string verdict;
};

Report parse(const std::string& text, std::size_t element_count) {
    const std::string figures = R"( time = [0-9.e+]+ ms \([0-9.e+inf]+ GFlops\))";
    const std::regex report("Reducing " + std::to_string(element_count) +
                            " elements\n\n"
                            "CPU \\(100 times\\)\\.\\.\\. Done\\. Value = ([0-9]+), CPU" +
                            figures +
                            "\n"
                            "GPU \\(100 times\\)\\.\\.\\. Done\\. Value = ([0-9]+), GPU" +
                            figures +
                            "\n\n"
                            "Result: (PASSED|FAILED)\n");
    std::smatch parts;
    if (!std::regex_match(text, parts, report)) {
        ADD_FAILURE() << "not a report:\n" << text;
        return {};
    }
    return {static_cast<std::uint32_t>(std::stoul(parts[1])), static_cast<std::uint32_t>(std::stoul(parts[2])),
            parts[3]};
}

class BenchmarkLoop : public testing::Test {
protected:
    // Passes that count themselves; accelerator pass k (from 1) returns
    // wrong_sum(k) when that is set.
    BenchmarkSides counting_sides(std::function<std::uint32_t(int, std::uint32_t)> wrong_sum = nullptr) {
        return {[this](std::span<const std::uint32_t> passed) {
                    ++host_passes;
                    EXPECT_EQ(passed.data(), values.data());
                    EXPECT_EQ(passed.size(), values.size());
                    return pelkar::selftest::host_sum(passed);
                },
                [this, wrong_sum](std::span<const std::uint32_t> passed) -> AcceleratorPass {
                    ++readyings;
                    EXPECT_EQ(host_passes, kIterations) << "the accelerator was readied before the host loop ended";
                    const std::uint32_t sum = pelkar_test::plain_sum(passed);
                    return [this, sum, wrong_sum] {
                        ++accelerator_passes;
                        return wrong_sum ? wrong_sum(accelerator_passes, sum) : sum;
                    };
                }};
    }

    Report run(const BenchmarkSides& sides) {
        std::ostringstream out;
        pelkar::selftest::run_benchmark(out, values, sides);
        return parse(out.str(), values.size());
    }

    const std::vector<std::uint32_t> values = pelkar_test::random_values(100003, 41);
    const std::uint32_t expected = pelkar_test::plain_sum(values);
    int host_passes = 0, readyings = 0, accelerator_passes = 0;
};

TEST_F(BenchmarkLoop, RunsOneHundredPassesOnEachSide) {
    const Report report = run(counting_sides());
    EXPECT_EQ(host_passes, kIterations);
    EXPECT_EQ(readyings, 1);
    EXPECT_EQ(accelerator_passes, kIterations);
    EXPECT_EQ(report.cpu_value, expected);
    EXPECT_EQ(report.gpu_value, expected);
    EXPECT_EQ(report.verdict, "PASSED");
}

// One wrong pass fails the run wherever it falls; "Value =" stays the last
// pass's sum.
TEST_F(BenchmarkLoop, FailsWhenAnyAcceleratorPassDisagrees) {
    for (int wrong_pass : {1, 2, 50, 99, 100}) {
        accelerator_passes = host_passes = readyings = 0;
        const Report report = run(
            counting_sides([wrong_pass](int pass, std::uint32_t sum) { return pass == wrong_pass ? sum + 1 : sum; }));
        EXPECT_EQ(report.verdict, "FAILED") << "pass " << wrong_pass << " wrong";
        EXPECT_EQ(report.gpu_value, wrong_pass == kIterations ? expected + 1 : expected) << wrong_pass;
        EXPECT_EQ(accelerator_passes, kIterations);
    }
}

// The verdict compares the accelerator with the host, not a side with itself.
TEST_F(BenchmarkLoop, FailsWhenTheAcceleratorAgreesOnlyWithItself) {
    const Report report = run(counting_sides([](int, std::uint32_t sum) { return sum ^ 0x80000000u; }));
    EXPECT_EQ(report.cpu_value, expected);
    EXPECT_EQ(report.gpu_value, expected ^ 0x80000000u);
    EXPECT_EQ(report.verdict, "FAILED");
}

// The program's own sides, on the host emulation, with the k-th launch made
// to sum wrong by the emulation's test hook.
TEST(BenchmarkProgram, FailsWhenOneLaunchOfTheHundredSumsWrong) {
    if (pelkar::accelerator().get_kind() != pelkar::device_kind::host_emulation)
        GTEST_SKIP() << "the default accelerator is not the host emulation";
    pelkar::host::testing::corrupt_nth_launch(37);
    std::ostringstream out;
    pelkar::selftest::run_benchmark(out);
    pelkar::host::testing::corrupt_nth_launch(0);
    const Report report = parse(out.str(), pelkar::selftest::kElementCount);
    EXPECT_EQ(report.gpu_value, report.cpu_value) << "the last pass is right";
    EXPECT_EQ(report.verdict, "FAILED") << "launch 37 of 100 summed wrong";
}

}  // namespace
