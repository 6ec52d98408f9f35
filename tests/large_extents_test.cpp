// Views past 2^31 - 1 elements: the bookkeeping of sections and
// reinterpretations there, the refusals where a size cannot be held, the
// positions found in a later piece of a view, a view just past one binding of
// a real device, and (only where PELKAR_HUGE_TESTS=1) a sum of 2^31 + 5
// values on the host emulation.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "accelerators.hpp"
#include "exact_reference.hpp"
#include "launch_parts.hpp"

namespace {

using pelkar::array;
using pelkar::array_view;
constexpr std::int64_t kTwo31 = std::int64_t{1} << 31;
constexpr std::int64_t kTwo32 = std::int64_t{1} << 32;

pelkar::accelerator_view host() { return pelkar::accelerator("host").get_default_view(); }

template <typename Make>
void expect_refused(Make make, std::uint32_t code, const std::string& label) {
    try {
        make();
        ADD_FAILURE() << label << ": not refused";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_EQ(e.get_error_code(), code) << label << ": " << e.what();
    }
}

// Address space without memory behind it: a host view's bookkeeping never
// touches its elements.
class Reservation {
public:
    explicit Reservation(std::uint64_t bytes) : bytes_(static_cast<std::size_t>(bytes)) {
        base_ = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~Reservation() {
        if (base_ != MAP_FAILED) munmap(base_, bytes_);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    std::uint8_t* bytes() const { return base_ == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(base_); }

private:
    std::size_t bytes_;
    void* base_;
};

// A view of 1-byte elements past 2^32 of them: sections and their
// reinterpretations as wider elements keep 64-bit positions and extents.
TEST(ExtentsPast2To31, SectionsAndReinterpretationsOfBytesKeepTheirPlace) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit build holds no view of 2^32 bytes (refused below)";
    constexpr std::int64_t kBytes = kTwo32 + kTwo31 + 64;
    const Reservation memory(kBytes);
    // Not the engine's fault: an emulator's guest address space may be smaller.
    if (memory.bytes() == nullptr) GTEST_SKIP() << "no address space to reserve " << kBytes << " bytes in";
    const array_view<std::uint8_t> bytes(kBytes, memory.bytes());
    ASSERT_EQ(bytes.get_extent(), kBytes);
    EXPECT_EQ(bytes.bindable_extent(host()), kBytes) << "one binding of the host emulation holds it";
    struct Case {
        std::int64_t position, extent;
    };
    for (const Case c : {Case{kTwo31 + 8, kTwo31 + 16}, {kTwo32, 64}, {0, kTwo32 + 8}, {kTwo32 + kTwo31, 64}}) {
        const auto label = "section(" + std::to_string(c.position) + ", " + std::to_string(c.extent) + ")";
        const auto part = bytes.section(c.position, c.extent);
        EXPECT_EQ(part.position(), static_cast<std::uint64_t>(c.position)) << label;
        EXPECT_EQ(part.get_extent(), c.extent) << label;
        const auto words = part.reinterpret_as<std::uint32_t>();
        EXPECT_EQ(words.position(), static_cast<std::uint64_t>(c.position / 4)) << label;
        EXPECT_EQ(words.get_extent(), c.extent / 4) << label;
        const auto doubles = part.reinterpret_as<double>();
        EXPECT_EQ(doubles.position(), static_cast<std::uint64_t>(c.position / 8)) << label;
        EXPECT_EQ(doubles.get_extent(), c.extent / 8) << label;
        // And back: the same bytes.
        const auto again = doubles.section(1, doubles.get_extent() - 1).reinterpret_as<std::uint8_t>();
        EXPECT_EQ(again.position(), static_cast<std::uint64_t>(c.position + 8)) << label;
        EXPECT_EQ(again.get_extent(), c.extent - 8) << label;
    }
    expect_refused([&] { (void)bytes.section(kBytes - 10, 11); }, pelkar::kInvalidArgument, "past the end");
    expect_refused([&] { (void)bytes.section(kTwo32 + 1, kTwo31 + 64); }, pelkar::kInvalidArgument,
                   "past the end, far");
    expect_refused([&] { (void)bytes.section(kTwo32 + 2, 8).reinterpret_as<std::uint32_t>(); },
                   pelkar::kInvalidArgument, "a word begun 2 bytes in");
}

// Sizes that cannot be held are refused, never taken modulo a smaller range.
TEST(ExtentsPast2To31, SizesPastTheAddressSpaceAreRefused) {
    std::uint8_t some[64] = {};
    const bool narrow = sizeof(void*) < 8;
    if (narrow)
        expect_refused([&] { (void)array_view<std::uint8_t>(kTwo32 + 16, static_cast<std::uint8_t*>(some)); },
                       pelkar::kOutOfDeviceMemory, "2^32 + 16 bytes in a 32-bit build");
    // 2^61 doubles are 2^64 bytes: 0, were the product taken.
    expect_refused([&] { (void)array_view<double>(std::int64_t{1} << 61, reinterpret_cast<double*>(some)); },
                   pelkar::kOutOfDeviceMemory, "2^64 bytes of host memory");
    expect_refused([&] { (void)array(std::int64_t{1} << 62 | 1, std::span<const std::uint32_t>{}, host()); },
                   pelkar::kOutOfDeviceMemory, "4 x (2^62 + 1) bytes of device memory");
    if (narrow)
        expect_refused([&] { (void)array(kTwo31, std::span<const std::uint32_t>{}, host()); },
                       pelkar::kOutOfDeviceMemory, "8 GiB of device memory in a 32-bit build");
}

// A view in pieces of a small binding: a position found in a later part
// counts from that part's place in the view, for either width.
template <typename T>
void check_positions_across_pieces() {
    pelkar::accelerator_limits small = pelkar::accelerator("host").get_limits();
    small.max_binding_bytes = 4096;
    small.binding_alignment = 256;
    pelkar::host::testing::set_limits(small);
    const std::int64_t seam = 4096 / sizeof(T);
    const std::int64_t n = 3 * seam + 77;
    struct Case {
        std::int64_t low, tie;  // the lowest value's index, and a later equal one (or -1)
        std::int64_t from, extent;
    };
    const Case cases[] = {
        {seam - 1, -1, 0, n},
        {seam, -1, 0, n},
        {2 * seam + 1, -1, 0, n},
        {n - 1, -1, 0, n},
        {seam + 5, 2 * seam + 5, 0, n},
        {2 * seam, -1, 300, n - 300},  // parts that start inside a piece
        {seam + 2, n - 1, seam + 1, n - seam - 1},
    };
    pelkar::Reducer reducer(host());
    for (const Case& c : cases) {
        std::vector<T> values(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(1000 + i % 97);
        values[static_cast<std::size_t>(c.low)] = 7;
        if (c.tie >= 0) values[static_cast<std::size_t>(c.tie)] = 7;
        array data(n, values, host());
        const auto view = array_view<T>(data).section(c.from, c.extent);
        const auto found = reducer.reduce(view, pelkar::min_position);
        EXPECT_EQ(found.index, c.low - c.from) << "lowest at " << c.low << ", view from " << c.from;
        EXPECT_EQ(found.value, T{7});
    }
    pelkar::host::testing::set_limits(std::nullopt);
}

TEST(ExtentsPast2To31, PositionsInALaterPieceCountFromItsPlace) {
    check_positions_across_pieces<std::int32_t>();
    check_positions_across_pieces<std::uint64_t>();
}

// A view just past one binding of the accelerator, where a binding is small
// enough (lavapipe's 128 MiB): the operators and the exact sum over two
// parts, the extreme in the second.
class JustPastOneBinding : public pelkar_test::OnEveryAccelerator {
protected:
    template <typename F, typename U>
    void check() {
        const auto& limits = view().get_accelerator().get_limits();
        const std::uint64_t binding = std::min(limits.max_binding_bytes, limits.max_allocation_bytes);
        if (binding > (std::uint64_t{1} << 28))
            GTEST_SKIP() << "one binding holds " << binding << " bytes: the host tests of pieces cover it";
        const auto n = static_cast<std::int64_t>(binding / sizeof(F)) + 777;
        std::mt19937_64 random(41);
        std::vector<F> values(static_cast<std::size_t>(n));
        for (auto& v : values)
            v = std::ldexp(static_cast<F>(static_cast<std::int32_t>(random() >> 40) - (1 << 23)),
                           static_cast<int>(random() % 40) - 20);
        array data(n, values, view());
        const array_view<F> whole(data);
        const std::int64_t first = whole.bindable_extent();
        ASSERT_LT(first, n) << "the view fits one binding";
        // The lowest value in the second part, and its tie after it.
        const std::int64_t low = first + 100;
        const F lowest = std::ldexp(F{-1}, 60);
        for (const std::int64_t at : {low, n - 1}) {
            values[static_cast<std::size_t>(at)] = lowest;
            pelkar::copy(array_view<const F>(1, &lowest), whole.section(at, 1));
        }
        values[static_cast<std::size_t>(first - 1)] = lowest / 2;
        pelkar::copy(array_view<const F>(1, &values[static_cast<std::size_t>(first - 1)]), whole.section(first - 1, 1));

        pelkar::Reducer reducer(view());
        const F exact = pelkar_test::exact_reference_sum<F>(values);
        EXPECT_EQ(std::bit_cast<U>(reducer.reduce(whole)), std::bit_cast<U>(exact)) << "exact sum";
        const auto found = reducer.reduce(whole, pelkar::min_position);
        EXPECT_EQ(found.index, low);
        EXPECT_EQ(found.value, lowest);
        // The 64-bit sum of the bit patterns: widened for 4-byte ones.
        std::uint64_t bits = 0;
        for (const F v : values) bits += std::bit_cast<U>(v);
        const auto words = whole.template reinterpret_as<U>();
        if constexpr (sizeof(U) == 4)
            EXPECT_EQ(reducer.reduce(words, pelkar::widened_sum), bits) << "widened sum";
        else
            EXPECT_EQ(reducer.reduce(words, pelkar::sum), bits) << "64-bit sum";
    }
};
PELKAR_ON_EVERY_ACCELERATOR(JustPastOneBinding);

TEST_P(JustPastOneBinding, FourByteElements) { check<float, std::uint32_t>(); }
TEST_P(JustPastOneBinding, EightByteElements) { check<double, std::uint64_t>(); }

// 2^31 + 5 values, 8 GiB, on the host emulation: the 32-bit and widened sums
// exactly, and a lowest value past index 2^31 in the second of the view's
// launches. Only when PELKAR_HUGE_TESTS=1 (CMake's huge.past_2_31, alone).
TEST(HugeViews, SumAndFindPast2To31OnTheHost) {
    const char* huge = std::getenv("PELKAR_HUGE_TESTS");
    if (huge == nullptr || std::string(huge) != "1") GTEST_SKIP() << "set PELKAR_HUGE_TESTS=1 to run it";
    if (sizeof(void*) < 8) GTEST_SKIP() << "8 GiB exceed a 32-bit build's address space";
    constexpr std::int64_t kExtent = kTwo31 + 5;
    constexpr std::int64_t kLow = kTwo31 + 3;
    const auto start = std::chrono::steady_clock::now();
    array data(kExtent, std::span<const std::uint32_t>{}, host());
    const array_view<std::uint32_t> whole(data);
    // Filled a chunk at a time, so that no host copy of it all is needed;
    // every value odd but the lowest (0) and its tie at the end.
    const std::int64_t chunk = std::int64_t{1} << 26;
    std::vector<std::uint32_t> values(static_cast<std::size_t>(chunk));
    std::uint64_t expected = 0;
    for (std::int64_t at = 0; at < kExtent; at += chunk) {
        const std::int64_t count = std::min(chunk, kExtent - at);
        std::uint64_t part = 0;
#pragma omp parallel for reduction(+ : part)
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t i = at + k;
            const auto x = static_cast<std::uint32_t>(i);
            std::uint32_t v = (x * 0x9E3779B1u ^ x >> 13) | 1u;
            if (i == kLow || i == kExtent - 1) v = 0;
            values[static_cast<std::size_t>(k)] = v;
            part += v;
        }
        expected += part;
        pelkar::copy(array_view<std::uint32_t>(count, values.data()), whole.section(at, count));
    }
    const auto filled = std::chrono::steady_clock::now();
    pelkar::Reducer reducer(host());
    using pelkar::host::testing::calls;
    using pelkar::host::testing::operation;
    const int before = calls(operation::launch);
    EXPECT_EQ(reducer.reduce(whole), static_cast<std::uint32_t>(expected)) << "sum modulo 2^32";
    EXPECT_EQ(calls(operation::launch) - before, 2)
        << "launches of at most " << pelkar::kMaxLaunchExtent<std::uint32_t>;
    EXPECT_EQ(reducer.reduce(whole, pelkar::widened_sum), expected) << "widened sum";
    const auto found = reducer.reduce(whole, pelkar::min_position);
    EXPECT_EQ(found.index, kLow);
    EXPECT_EQ(found.value, 0u);
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    std::printf("2^31 + 5 elements: made and filled in %.1f s, summed twice and searched in %.1f s\n",
                seconds(start, filled), seconds(filled, std::chrono::steady_clock::now()));
}

}  // namespace
