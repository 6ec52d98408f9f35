// On an emulated processor (qemu) the kernels of the host emulation must run
// the vector loops of that processor: the baseline ones on an x86-64 without
// AVX2, NEON on arm64. The run that emulates one names the loops it expects in
// PELKAR_EXPECT_VECTOR_PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "tests/test_data.hpp"

namespace {

TEST(EmulatedProcessor, RunsItsOwnVectorLoops) {
    const char* expected = std::getenv("PELKAR_EXPECT_VECTOR_PATH");
    if (expected == nullptr) GTEST_SKIP() << "not on an emulated processor (set by the noavx2 and arm64 runs)";
#if defined(__x86_64__) || defined(__i386__)
    if (std::string(expected) == "default") {
        ASSERT_FALSE(__builtin_cpu_supports("avx2")) << "the emulated processor has AVX2";
    }
#endif
    const auto host = pelkar::accelerator("host").get_default_view();
    const auto values = pelkar_test::random_values((1u << 20) + 3, 11);
    pelkar::array data(static_cast<int>(values.size()), values, host);
    pelkar::Reducer reducer(host);
    EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(data)), pelkar_test::plain_sum(values));
    EXPECT_STREQ(pelkar::host::testing::last_vector_path(), expected);
}

}  // namespace
