// Every default use of the engine follows PELKAR_ACCELERATOR: ctest runs this
// binary with PELKAR_ACCELERATOR=cpu, so that the default is the first
// CPU-type Vulkan device (lavapipe) rather than the host emulation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string_view>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>

namespace {

class AcceleratorChoice : public testing::Test {
protected:
    void SetUp() override {
        const char* value = std::getenv("PELKAR_ACCELERATOR");
        ASSERT_TRUE(value != nullptr && std::string_view(value) == "cpu") << "run by ctest with PELKAR_ACCELERATOR=cpu";
        for (const auto& a : pelkar::accelerator::get_all())
            if (a.get_kind() == pelkar::device_kind::cpu) return;
        if (std::getenv("CI") == nullptr) GTEST_SKIP() << "no CPU-type Vulkan device on this machine";
        FAIL() << "CI is set, so lavapipe must be listed";
    }
};

TEST_F(AcceleratorChoice, IsTheDefaultOfEveryCallThatTakesNone) {
    const pelkar::accelerator chosen;
    EXPECT_EQ(chosen.get_kind(), pelkar::device_kind::cpu);
    EXPECT_EQ(pelkar::accelerator::get_default_setting(), "cpu");
    EXPECT_EQ(pelkar::accelerator(pelkar::accelerator::default_accelerator), chosen);

    std::vector<std::uint32_t> values(1000);
    std::iota(values.begin(), values.end(), 4'000'000'000u);
    pelkar::array on_default(static_cast<int>(values.size()), values);
    EXPECT_EQ(on_default.get_accelerator_view(), chosen.get_default_view());

    // Reducer() sums on the chosen device, and so refuses the host's arrays.
    pelkar::Reducer reducer;
    EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(on_default)),
              std::accumulate(values.begin(), values.end(), std::uint32_t{0}));
    pelkar::array on_host(static_cast<int>(values.size()), values, pelkar::accelerator("host").get_default_view());
    try {
        reducer.reduce(pelkar::array_view<std::uint32_t>(on_host));
        ADD_FAILURE() << "a Reducer on the chosen device summed an array of the host emulation";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument) << e.what();
    }
}

}  // namespace
