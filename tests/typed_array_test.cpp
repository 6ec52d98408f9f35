// Arrays of every element type: made from a source of that type, read back
// through views, sections and copies, also across pieces; and views of const
// containers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <pelkar/accel.hpp>
#include "accel/host/testing.hpp"
#include "accelerators.hpp"

namespace {

// Adds nothing to its base, which supplies the view() that the tests below make their arrays on.
class TypedArrays : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR(TypedArrays);

// Values whose bytes differ from one element to the next, extremes included.
template <typename T>
std::vector<T> values_of(std::size_t count) {
    std::vector<T> values(count);
    // The multiplier is odd, so the low 32 bits of the product differ for every index below 2^32.
    // With count 3001 and 32-bit unsigned elements, element 1 is 2654435761 - 1500 = 2654434261.
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<T>(static_cast<T>(i * 2654435761u) - T(count / 2));
    // lowest() and not min(), which for floating types is the smallest positive normal value.
    // Writing both ends needs a count of at least 1.
    values[0] = std::numeric_limits<T>::lowest();
    values[count - 1] = std::numeric_limits<T>::max();
    return values;
}

// T appears in no parameter, so each caller has to name it.
template <typename T>
void check_round_trip(const pelkar::accelerator_view& on) {
    const auto values = values_of<T>(3001);
    pelkar::array data(static_cast<int>(values.size()), values, on);
    EXPECT_EQ(data.get_extent(), 3001);
    EXPECT_EQ(data.element_size(), sizeof(T));
    std::vector<T> back(values.size());
    // The vector is compared straight after this, so the copy must have filled it by the time it
    // returns.
    pelkar::copy(pelkar::array_view<T>(data), pelkar::array_view<T>(static_cast<int>(back.size()), back));
    EXPECT_EQ(back, values);
    // A section, copied into another array at an offset.
    pelkar::array other(2000, std::vector<T>(2000, T(7)), on);
    // Elements 999 to 1998 land at 3 to 1002. The checks below look at both ends and at the
    // neighbours 2 and 1003, which must keep their 7, so a shift or a wrong length by one shows.
    pelkar::copy(pelkar::array_view<T>(data).section(999, 1000), pelkar::array_view<T>(other).section(3, 1000));
    std::vector<T> part(2000);
    pelkar::copy(pelkar::array_view<T>(other), pelkar::array_view<T>(2000, part));
    EXPECT_EQ(part[2], T(7));
    EXPECT_EQ(part[3], values[999]);
    EXPECT_EQ(part[1002], values[1998]);
    EXPECT_EQ(part[1003], T(7));
    // Elements past the source are zero.
    pelkar::array longer(10, std::vector<T>{values[5], values[6]}, on);
    // Filled with ones, so the zeros expected below can only have come from the array.
    std::vector<T> ten(10, T(1));
    pelkar::copy(pelkar::array_view<T>(longer), pelkar::array_view<T>(10, ten));
    EXPECT_EQ(ten, (std::vector<T>{values[5], values[6], 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(TypedArrays, HoldWhatTheirSourceHeld) {
    check_round_trip<std::int32_t>(view());
    check_round_trip<std::uint32_t>(view());
    check_round_trip<std::int64_t>(view());
    check_round_trip<std::uint64_t>(view());
    check_round_trip<float>(view());
    check_round_trip<double>(view());
}

TEST_P(TypedArrays, ReadAsWordsCoverTheSameBytes) {
    const std::vector<double> values{1.5, -2.25, 3.0};
    pelkar::array data(3, values, view());
    // The section skips 1.5 and leaves two doubles, 16 bytes, hence four words.
    const auto words = pelkar::array_view<double>(data).section(1, 2).reinterpret_as<std::uint32_t>();
    EXPECT_EQ(words.get_extent(), 4);
    std::vector<std::uint32_t> back(4);
    pelkar::copy(words, pelkar::array_view<std::uint32_t>(4, back));
    std::vector<double> doubles(2);
    std::memcpy(doubles.data(), back.data(), 16);
    EXPECT_EQ(doubles, (std::vector<double>{-2.25, 3.0}));
}

TEST_P(TypedArrays, ViewsOfConstContainersCopyIn) {
    const std::vector<std::uint32_t> source{4, 5, 6};
    const pelkar::array_view<const std::uint32_t> in(3, source);
    // Starts as zeros, so a copy that did nothing would fail the comparison.
    pelkar::array data(3, std::vector<std::uint32_t>(3), view());
    pelkar::copy(in, pelkar::array_view<std::uint32_t>(data));
    std::vector<std::uint32_t> back(3);
    pelkar::copy(pelkar::array_view<std::uint32_t>(data), pelkar::array_view<std::uint32_t>(3, back));
    EXPECT_EQ(back, source);
}

// Arrays of 8-byte elements in pieces: no element straddles two.
TEST(TypedArraysOnTheHost, DoublesCrossPiecesWhole) {
    pelkar::accelerator_limits small = pelkar::accelerator("host").get_limits();
    small.max_binding_bytes = 1000;  // pieces of 960 bytes: 120 doubles
    small.binding_alignment = 4;
    // Set before the array is made, so that it is divided under the small limits.
    pelkar::host::testing::set_limits(small);
    const auto values = values_of<double>(1000);
    pelkar::array data(1000, values, pelkar::accelerator("host").get_default_view());
    const pelkar::array_view<double> all(data);
    // 120 and not the 125 doubles that 1000 bytes would hold. The 1000 elements thus need eight
    // full pieces and a ninth of 40.
    EXPECT_EQ(all.bindable_extent(), 120);
    std::vector<double> back(1000);
    pelkar::copy(all, pelkar::array_view<double>(1000, back));
    EXPECT_EQ(back, values);
    // The checks above are EXPECTs, so a failed one still reaches this call.
    pelkar::host::testing::set_limits(std::nullopt);
}

}  // namespace
