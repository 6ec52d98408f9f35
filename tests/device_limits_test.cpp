// What a device's limits do to the engine: the tile cap of the plan, arrays
// held in several pieces of device memory, views that cross them, and the
// sizes that no device can hold. The host emulation, given a small device's
// limits, shows the pieces cheaply; the tests on every accelerator show them
// where a real device's binding is smaller than an array.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "accelerators.hpp"
#include "reduction/kernel_launch.hpp"
#include "test_data.hpp"

namespace {

using pelkar::array;
using pelkar::array_view;
using pelkar::host::testing::calls;
using pelkar::host::testing::operation;
using pelkar_test::plain_sum;
using pelkar_test::random_values;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::size_t>::max();

pelkar::accelerator_limits limits_of(std::uint32_t max_tile_size, std::uint64_t max_binding_bytes,
                                     std::uint32_t binding_alignment, std::uint64_t max_allocation_bytes,
                                     std::uint64_t heap_bytes = std::uint64_t{1} << 30) {
    pelkar::accelerator_limits limits{
        max_tile_size, max_binding_bytes, binding_alignment, max_allocation_bytes, {{heap_bytes, true}}};
    limits.max_tile_count = 65535;  // the least a Vulkan device allows
    return limits;
}

// The host emulation with a small device's limits while a test runs.
class SmallHostDevice : public testing::Test {
protected:
    // Pieces of 2 KiB (512 elements): the allocation is the smaller limit.
    void SetUp() override { use(limits_of(128, 4096, 256, 2048)); }
    void TearDown() override { pelkar::host::testing::set_limits(std::nullopt); }

    static void use(const pelkar::accelerator_limits& limits) { pelkar::host::testing::set_limits(limits); }
    static pelkar::accelerator_view host() { return pelkar::accelerator("host").get_default_view(); }

    static std::vector<std::uint32_t> back(const array_view<std::uint32_t>& view) {
        std::vector<std::uint32_t> values(static_cast<std::size_t>(view.get_extent()));
        pelkar::copy(view, array_view<std::uint32_t>(view.get_extent(), values));
        return values;
    }
};

TEST_F(SmallHostDevice, PiecesFitBothLimitsAndTheAlignment) {
    struct Case {
        std::uint64_t binding, allocation;
        std::uint32_t alignment;
    };
    for (const Case c :
         {Case{4096, 2048, 256}, {1024, 4096, 256}, {1000, 1 << 20, 256}, {4000, 4000, 16}, {3000, 1 << 20, 1024}}) {
        use(limits_of(128, c.binding, c.alignment, c.allocation));
        const int extent = 3000;
        const int allocations = calls(operation::allocation);
        array data(extent, random_values(extent, 1), host());
        const int piece = array_view<std::uint32_t>(data).bindable_extent();
        const std::uint64_t piece_bytes = std::uint64_t(piece) * 4;
        const std::string label = "binding " + std::to_string(c.binding) + ", allocation " +
                                  std::to_string(c.allocation) + ", alignment " + std::to_string(c.alignment);
        EXPECT_LE(piece_bytes, std::min(c.binding, c.allocation)) << label;
        EXPECT_EQ(piece_bytes % c.alignment, 0u) << label;
        EXPECT_EQ(calls(operation::allocation) - allocations, (extent + piece - 1) / piece) << label;
        // From inside a piece, a binding reaches that piece's end.
        EXPECT_EQ(array_view<std::uint32_t>(data).section(piece - 3, 10).bindable_extent(), 3) << label;
        EXPECT_EQ(array_view<std::uint32_t>(data).section(piece, 10).bindable_extent(), 10) << label;
    }
}

TEST_F(SmallHostDevice, CopiesCrossPieces) {
    const int extent = 2000;  // three whole pieces and a short one
    auto model = random_values(extent, 2);
    array data(extent, model, host());
    const array_view<std::uint32_t> whole(data);
    EXPECT_EQ(back(whole), model);

    // Host memory into a section that straddles two pieces, and out of one.
    const auto patch = random_values(700, 3);
    pelkar::copy(array_view<std::uint32_t>(700, const_cast<std::uint32_t*>(patch.data())), whole.section(300, 700));
    std::copy(patch.begin(), patch.end(), model.begin() + 300);
    EXPECT_EQ(back(whole), model);
    EXPECT_EQ(back(whole.section(510, 5)), std::vector(model.begin() + 510, model.begin() + 515));

    // Within one array, overlapping, both ways: as memmove would.
    pelkar::copy(whole.section(100, 1500), whole.section(350, 1500));
    std::copy_backward(model.begin() + 100, model.begin() + 1600, model.begin() + 1850);
    EXPECT_EQ(back(whole), model);
    pelkar::copy(whole.section(350, 1500), whole.section(90, 1500));
    std::copy(model.begin() + 350, model.begin() + 1850, model.begin() + 90);
    EXPECT_EQ(back(whole), model);

    // Into another array, at another offset within its pieces.
    std::vector<std::uint32_t> other_model(1500, 7);
    array other(1500, other_model, host());
    pelkar::copy(whole.section(3, 1400), array_view<std::uint32_t>(other).section(77, 1400));
    std::copy(model.begin() + 3, model.begin() + 1403, other_model.begin() + 77);
    EXPECT_EQ(back(array_view<std::uint32_t>(other)), other_model);
}

// An overlapping copy within one array of several pieces goes through host
// memory one bounded part (16 MiB) at a time: longer than one part, the parts
// must go in the order that reads each before it is overwritten.
TEST_F(SmallHostDevice, OverlappingCopiesLongerThanOnePartCrossPiecesAsMemmove) {
    use(limits_of(128, 4 << 20, 256, 4 << 20));  // pieces of 4 MiB
    constexpr int kPartWords = (16 << 20) / 4;
    constexpr int kExtent = kPartWords + 600000;
    constexpr int kCount = kPartWords + 500000;
    struct Case {
        const char* label;
        int from, to;
    };
    for (const Case c : {Case{"destination a few elements after the source", 1000, 1003},
                         Case{"destination a few elements before the source", 1003, 1000}}) {
        auto model = random_values(kExtent, 5);
        array data(kExtent, model, host());
        const array_view<std::uint32_t> whole(data);
        pelkar::copy(whole.section(c.from, kCount), whole.section(c.to, kCount));
        std::memmove(model.data() + c.to, model.data() + c.from, std::size_t{kCount} * 4);
        const auto got = back(whole);
        std::size_t wrong = 0, first_wrong = 0;
        for (std::size_t k = got.size(); k-- > 0;)
            if (got[k] != model[k]) ++wrong, first_wrong = k;
        EXPECT_EQ(wrong, 0u) << c.label << ": first wrong element " << first_wrong;
    }
}

TEST_F(SmallHostDevice, ReduceLaunchesOncePerPieceAndAddsThem) {
    const int extent = 2000;
    const auto values = random_values(extent, 4);
    array data(extent, values, host());
    const array_view<std::uint32_t> whole(data);
    pelkar::Reducer reducer(host());
    struct Case {
        int position, extent, launches;
    };
    for (const Case c : {Case{0, 2000, 4},
                         {500, 30, 2},
                         {3, 1997, 4},
                         {512, 512, 1},
                         {511, 2, 2},
                         {0, 1, 1},
                         {1999, 1, 1},
                         {100, 1024, 3},
                         {1024, 976, 2}}) {
        const int launches = calls(operation::launch);
        EXPECT_EQ(reducer.reduce(whole.section(c.position, c.extent)),
                  plain_sum(std::span(values).subspan(c.position, c.extent)))
            << "position " << c.position << ", extent " << c.extent;
        EXPECT_EQ(calls(operation::launch) - launches, c.launches)
            << "position " << c.position << ", extent " << c.extent;
    }
    // The pieces' sums wrap like any others.
    array ones(extent, std::vector<std::uint32_t>(extent, 0xFFFFFFFFu), host());
    EXPECT_EQ(reducer.reduce(array_view<std::uint32_t>(ones)), 0u - extent);
}

TEST_F(SmallHostDevice, ALaunchBindsOnePieceAtATime) {
    array data(2000, random_values(2000, 5), host());
    const array_view<std::uint32_t> whole(data);
    std::vector<std::uint32_t> sums(1);
    const array_view<std::uint32_t> out(1, sums);
    const auto& row = *pelkar::find_dispatch_row(1, false);
    try {
        pelkar::launch_reduction(host(), *row.kernel, {1, 1}, {whole.section(500, 30), out, 30, 1});
        FAIL() << "a launch bound a view that runs into the next piece";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument);
        EXPECT_NE(std::string(e.what()).find("runs into the next piece"), std::string::npos) << e.what();
    }
    // A kernel whose element positions are relative to the bound range: with
    // a binding alignment of 256 bytes, position 70 lies 6 words into it.
    const auto part = whole.section(70, 30);
    EXPECT_EQ(part.binding_position(), 6u);
    pelkar::launch_reduction(host(), *row.kernel, {1, 1}, {part, out, 30, 1});
    out.synchronize();
    EXPECT_EQ(sums[0], plain_sum(back(part)));
}

// A device that allows fewer threads per tile than the table's largest:
// the host emulation then refuses larger tiles, as such a device would.
TEST_F(SmallHostDevice, PlanAndKernelsStayWithinTheTileCap) {
    const auto values = random_values(1 << 20, 6);
    for (std::uint32_t device_max : {256u, 128u, 100u}) {
        use(limits_of(device_max, kUnlimited, 4, kUnlimited));
        array data(static_cast<int>(values.size()), values, host());
        const array_view<std::uint32_t> whole(data);
        pelkar::Reducer reducer(host());  // readies only what the device runs
        for (std::uint32_t n : {1u,   2u,   3u,   64u,   100u,  128u,   129u,   255u,   256u,   257u,
                                511u, 512u, 513u, 1024u, 1025u, 16384u, 16385u, 65536u, 99999u, 1u << 20}) {
            const int launches = calls(operation::launch);
            EXPECT_EQ(reducer.reduce(whole.section(0, static_cast<int>(n))), plain_sum(std::span(values).first(n)))
                << "device max " << device_max << ", n = " << n;
            EXPECT_EQ(calls(operation::launch) - launches, 1) << "device max " << device_max << ", n = " << n;
        }
    }
    // And the refusal that a dropped cap would meet.
    try {
        pelkar::prepare(host(), *pelkar::find_dispatch_row(128, true)->kernel);
        FAIL() << "a tile of 128 threads was readied on a device that allows 100";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument);
        EXPECT_NE(std::string(e.what()).find("more than the 100"), std::string::npos) << e.what();
    }
}

TEST_F(SmallHostDevice, ArrayBeyondTheLargestHeapIsRefused) {
    use({128, kUnlimited, 4, kUnlimited, {{1 << 20, true}, {1 << 19, false}}});
    const int allocations = calls(operation::allocation);
    try {
        array too_large((1 << 18) + 1, {}, host());
        FAIL() << "an array beyond every heap was made";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_EQ(e.get_error_code(), pelkar::kOutOfDeviceMemory);
        EXPECT_NE(std::string(e.what()).find("largest memory heap has 1048576 bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls(operation::allocation), allocations) << "nothing is allocated for a refused array";
    array fits(1 << 18, {}, host());
    EXPECT_EQ(fits.get_extent(), 1 << 18);
}

// A view of host memory longer than one binding: a launch binds one
// binding's worth of it, from any element, a piece at a time, and the host
// emulation reads each piece in place.
TEST_F(SmallHostDevice, HostViewLongerThanOneBindingIsSummedInPieces) {
    use(limits_of(128, 4096, 256, 1 << 20));
    const auto values = random_values(5000, 4);
    std::vector<std::uint32_t> memory = values;
    const array_view<std::uint32_t> whole(5000, memory);
    EXPECT_EQ(whole.bindable_extent(host()), 1024) << "the binding holds 4096 bytes";
    EXPECT_EQ(whole.bindable_extent(), 5000) << "without an accelerator, a host view is one piece";
    pelkar::Reducer reducer(host());
    struct Case {
        int position, extent, launches;
    };
    for (const Case c : {Case{0, 5000, 5}, {0, 1024, 1}, {0, 1025, 2}, {1023, 2, 1}, {3, 4997, 5}, {4000, 1000, 1}}) {
        const int launches = calls(operation::launch);
        EXPECT_EQ(reducer.reduce(whole.section(c.position, c.extent)),
                  plain_sum(std::span(values).subspan(c.position, c.extent)))
            << "position " << c.position << ", extent " << c.extent;
        EXPECT_EQ(calls(operation::launch) - launches, c.launches)
            << "position " << c.position << ", extent " << c.extent;
    }
    EXPECT_EQ(memory, values) << "the input changed";
}

// The driver sums 2^24 elements (64 MiB) per pass: one launch wherever one
// binding and one allocation hold 64 MiB, two where they hold a little less.
TEST_F(SmallHostDevice, DriversRunIsOneLaunchWhereABindingHolds64MiB) {
    const std::uint64_t k64MiB = std::uint64_t{64} << 20;
    const std::vector<std::uint32_t> values(1 << 24, 3);
    for (auto [binding, launches] : {std::pair{k64MiB, 1}, {k64MiB - 256, 2}}) {
        use(limits_of(512, binding, 256, k64MiB));
        array data(1 << 24, values, host());
        pelkar::Reducer reducer(host());
        const int before = calls(operation::launch);
        EXPECT_EQ(reducer.reduce(array_view<std::uint32_t>(data)), 3u << 24) << "binding " << binding;
        EXPECT_EQ(calls(operation::launch) - before, launches) << "binding " << binding;
    }
}

class LargeArrays : public pelkar_test::OnEveryAccelerator {
protected:
    const pelkar::accelerator_limits& limits() const { return view().get_accelerator().get_limits(); }

    // The test-only cap that this accelerator's back end is run under
    // (vulkan.small_bindings, opencl.small_pieces): a back end that ignored
    // it would leave the tests of pieces testing whole views.
    void expect_the_test_cap_held() const {
        const std::string path = GetParam().path;
        const char* cap = path.starts_with("vulkan:")   ? std::getenv("PELKAR_VULKAN_MAX_BINDING")
                          : path.starts_with("opencl:") ? std::getenv("PELKAR_OPENCL_MAX_ALLOCATION")
                                                        : nullptr;
        if (cap == nullptr || *cap == '\0') return;
        EXPECT_EQ(limits().max_binding_bytes, std::stoull(cap)) << "the test's cap did not take hold on " << path;
    }
};
PELKAR_ON_EVERY_ACCELERATOR(LargeArrays);

TEST_P(LargeArrays, TheDriversRunFitsOneBinding) {
    const std::uint64_t bytes = std::uint64_t{4} << 24;
    if (limits().max_binding_bytes < bytes || limits().max_allocation_bytes < bytes)
        GTEST_SKIP() << "one binding of this accelerator holds less than 64 MiB";
    array data(1 << 24, {}, view());
    EXPECT_EQ(array_view<std::uint32_t>(data).bindable_extent(), 1 << 24);
}

// 2^26 elements: 256 MiB, beyond a binding of lavapipe (128 MiB) and of
// Vulkan's minimum.
TEST_P(LargeArrays, SumsAViewLongerThanOneBinding) {
    const int extent = 1 << 26;
    const auto values = random_values(extent, 8);
    const auto start = std::chrono::steady_clock::now();
    array data(extent, values, view());
    const array_view<std::uint32_t> whole(data);
    pelkar::Reducer reducer(view());
    pelkar::Reducer filling(view(), pelkar::fill_device);
    EXPECT_EQ(reducer.reduce(whole), plain_sum(values));
    EXPECT_EQ(filling.reduce(whole), plain_sum(values)) << "fill-device plan";
    // Where one binding ends: the first piece's end, or the middle for a
    // device that holds it all in one.
    const int first = whole.bindable_extent();
    const int seam = first < extent ? first : extent / 2;
    expect_the_test_cap_held();
    struct Case {
        int position, extent;
    };
    for (const Case c : {Case{seam - 1000, 2000}, {seam - 1, 2}, {3, extent - 5}, {seam + 1, extent - seam - 1}}) {
        const std::uint32_t expected = plain_sum(std::span(values).subspan(c.position, c.extent));
        EXPECT_EQ(reducer.reduce(whole.section(c.position, c.extent)), expected)
            << "position " << c.position << ", extent " << c.extent;
        EXPECT_EQ(filling.reduce(whole.section(c.position, c.extent)), expected)
            << "fill-device plan, position " << c.position << ", extent " << c.extent;
    }
    std::vector<std::uint32_t> back(2000);
    pelkar::copy(whole.section(seam - 1000, 2000), array_view<std::uint32_t>(2000, back));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), values.begin() + seam - 1000));
    std::printf("2^26 elements, %d of them in the first binding: made, summed five times and read back in %.2f s\n",
                first, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// A view of host memory longer than one binding, and any section of it, on
// every accelerator: a launch moves and binds only the part it reads. Three
// bindings and a bit where a binding holds at most 2 MiB (the test-only caps
// of vulkan.small_bindings and opencl.small_pieces), else 6 MiB in one.
TEST_P(LargeArrays, SumsAHostViewLongerThanOneBinding) {
    const std::uint64_t binding_words = std::min(limits().max_binding_bytes, limits().max_allocation_bytes) / 4;
    const int extent = static_cast<int>(std::min<std::uint64_t>(binding_words, 1 << 19)) * 3 + 5;
    const auto values = random_values(static_cast<std::size_t>(extent), 10);
    std::vector<std::uint32_t> memory = values;
    const array_view<std::uint32_t> whole(extent, memory);
    const int first = whole.bindable_extent(view());
    if (binding_words <= 1 << 19) {
        EXPECT_LT(first, extent) << "the view fits one binding";
    }
    expect_the_test_cap_held();
    pelkar::Reducer reducer(view());
    pelkar::Reducer filling(view(), pelkar::fill_device);
    const int seam = first < extent ? first : extent / 2;
    struct Case {
        int position, extent;
    };
    for (const Case c : {Case{0, extent},
                         {0, 1000},
                         {seam - 1000, 2000},
                         {seam - 1, 2},
                         {3, extent - 5},
                         {extent - 1000, 1000},
                         {seam + 1, extent - seam - 1}}) {
        const std::uint32_t expected = plain_sum(std::span(values).subspan(c.position, c.extent));
        EXPECT_EQ(reducer.reduce(whole.section(c.position, c.extent)), expected)
            << "position " << c.position << ", extent " << c.extent;
        EXPECT_EQ(filling.reduce(whole.section(c.position, c.extent)), expected)
            << "fill-device plan, position " << c.position << ", extent " << c.extent;
    }
    EXPECT_EQ(memory, values) << "the input changed";
    // A launch of a view beyond one binding is refused, naming the way out.
    if (first < extent) {
        std::vector<std::uint32_t> sums(64);
        try {
            pelkar::launch_reduction(view(), *pelkar::find_dispatch_row(1, false)->kernel, {64, 1},
                                     {whole, array_view<std::uint32_t>(64, sums), static_cast<std::uint32_t>(extent),
                                      64});
            FAIL() << "a launch bound a host view beyond one binding";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_NE(std::string(e.what()).find("bindable_extent(on)"), std::string::npos) << e.what();
            EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument);
        }
    }
}

// A view of 2^31 - 1 elements, 8 GiB (the largest before extents were 64-bit), where the
// device's memory holds it (else it is refused, and the largest array that
// the device's heap holds is summed instead). Only when PELKAR_HUGE_TESTS=1, since it needs
// that much free memory.
TEST_P(LargeArrays, SumsTheLargestView) {
    const char* huge = std::getenv("PELKAR_HUGE_TESTS");
    if (huge == nullptr || std::string(huge) != "1") GTEST_SKIP() << "set PELKAR_HUGE_TESTS=1 to run it";
    std::uint64_t heap = 0;
    for (const auto& h : limits().heaps) heap = std::max(heap, h.size_bytes);
    int extent = std::numeric_limits<int>::max();
    if (heap < std::uint64_t{4} * extent) {
        try {
            array too_large(extent, {}, view());
            FAIL() << "an array of 2^31 - 1 elements beyond the device's memory was made";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_EQ(e.get_error_code(), pelkar::kOutOfDeviceMemory);
            std::printf("2^31 - 1 elements refused: %s\n", e.what());
        }
        // A 32-bit process may find no room for more than 1 GiB at once.
        extent = static_cast<int>(std::min<std::uint64_t>(heap / 4, sizeof(void*) == 4 ? 1u << 28 : heap / 4));
    }
    const auto start = std::chrono::steady_clock::now();
    array data(extent, {}, view());
    const array_view<std::uint32_t> whole(data);
    // Filled a chunk at a time, each chunk different, so that no host copy
    // of it all is needed.
    const int chunk = 1 << 24;
    auto values = random_values(chunk, 9);
    std::uint32_t expected = 0;
    std::uint32_t k = 0;
    for (std::int64_t at = 0; at < extent; at += chunk, ++k) {
        const int count = static_cast<int>(std::min<std::int64_t>(chunk, extent - at));
        for (auto& v : values) v += k;
        pelkar::copy(array_view<std::uint32_t>(count, values.data()), whole.section(static_cast<int>(at), count));
        expected += plain_sum(std::span(values).first(static_cast<std::size_t>(count)));
    }
    const auto filled = std::chrono::steady_clock::now();
    pelkar::Reducer reducer(view());
    EXPECT_EQ(reducer.reduce(whole), expected);
    const auto summed = std::chrono::steady_clock::now();
    std::printf("%d elements, %d of them in the first binding: made and filled in %.1f s, summed in %.2f s\n", extent,
                static_cast<int>(whole.bindable_extent()), std::chrono::duration<double>(filled - start).count(),
                std::chrono::duration<double>(summed - filled).count());
}

}  // namespace
