// The test data's seed on a clock past 2038: the low 32 bits of the time in
// seconds, in the 32-bit build as in the 64-bit one. CTest preloads
// pelkar_fake_clock, which stops the clock at PELKAR_FAKE_CLOCK seconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <pelkar/selftest.hpp>

namespace {

TEST(SeedPast2038, IsTheLow32BitsOfTheTimeInSeconds) {
    const char* clock = std::getenv("PELKAR_FAKE_CLOCK");
    if (clock == nullptr) GTEST_SKIP() << "CTest runs this with the clock set (clock.* tests)";
    const std::int64_t now = std::strtoll(clock, nullptr, 10);
    ASSERT_EQ(static_cast<std::int64_t>(std::time(nullptr)), now)
        << "time() does not tell the clock's time: a 32-bit time_t past 2038, or no fake clock preloaded";

    const auto data = pelkar::selftest::make_test_data();
    ASSERT_EQ(data.size(), pelkar::selftest::kElementCount);
    std::srand(static_cast<unsigned>(static_cast<std::uint32_t>(now)));
    std::uint32_t first_difference = 0;
    while (first_difference < data.size() && data[first_difference] == static_cast<std::uint32_t>(std::rand()))
        ++first_difference;
    EXPECT_EQ(first_difference, data.size())
        << "the data is not drawn after srand(" << static_cast<std::uint32_t>(now) << ")";
}

}  // namespace
