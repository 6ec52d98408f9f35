// Every refusal of the runtime and of the Reducer: its message, its code, and
// that nothing was written.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <pelkar/reducer.hpp>
#include "accelerators.hpp"
#include "back_ends.hpp"
#include "reduction/kernel_launch.hpp"
#include "refusals.hpp"
#include "test_data.hpp"

namespace {

// The messages are compared whole, so a change of wording in the runtime must be made here too.
// This one serves arrays, views, sections and launches alike.
constexpr const char* kBadExtent = "Invalid - values for each dimension must be > 0";
// Shared by an array built from too long a range and by a copy into too short a view.
constexpr const char* kSourceTooLong = "Invalid src argument(s). src size exceeds total size of the dest.";
constexpr const char* kContainerTooShort =
    "Invalid src container argument - src size is less than the size of the array_view.";
constexpr const char* kBadElementSize = "Element size of the array_view is incompatible with the underlying buffer";
constexpr const char* kCopyFailed = "Failed to copy between buffers.";
constexpr const char* kMovedFromView = "Invalid - the array_view was moved from: it holds no memory.";

using pelkar_test::expect_refusal;

// Each TEST_P below runs once per accelerator, and view() gives the one under test.
class RuntimeErrors : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR(RuntimeErrors);

// The refusals share a few buffers, which are read back at the end to show that none of the
// refused calls wrote to them. Each call has a single fault, so the message can only come from the
// check being tested.
TEST_P(RuntimeErrors, CarryTheirMessagesAndCodes) {
    using pelkar::kInvalidArgument;
    const auto on = view();
    std::vector<std::uint32_t> four{1, 2, 3, 4};
    pelkar::array data(4, four, on);
    // A view onto data's memory, not a copy of it: the final read through it sees data itself.
    const pelkar::array_view<std::uint32_t> whole(data);
    const auto& row = *pelkar::find_dispatch_row(2, true);

    expect_refusal([&] { pelkar::array(0, {}, on); }, kBadExtent, kInvalidArgument, "array of extent 0");
    expect_refusal([&] { pelkar::array(-1, {}, on); }, kBadExtent, kInvalidArgument, "array of extent -1");
    expect_refusal([&] { pelkar::array_view<std::uint32_t>(0, four); }, kBadExtent, kInvalidArgument,
                   "host view of extent 0");
    // The start, 1, lies inside the four elements, so only the length of 0 is at fault.
    expect_refusal([&] { (void)whole.section(1, 0); }, kBadExtent, kInvalidArgument, "empty section");
    expect_refusal(
        [&] {
            // The launch takes {tiles, tile size}, then {input, output, element count, tiles}.
            // Zero tiles of size 2 leaves the tile size valid and the number of tiles as the
            // fault.
            pelkar::launch_reduction(on, *row.kernel, {0, 2}, {whole, whole, 4, 0});
        },
        kBadExtent, kInvalidArgument, "launch of no tiles");
    expect_refusal([&] { pelkar::array(3, four, on); }, kSourceTooLong, kInvalidArgument, "array from a longer range");
    // The reverse of the case above: an array may be longer than its source, with the rest
    // zero-filled, but a host view has no memory beyond its container.
    expect_refusal([&] { pelkar::array_view<std::uint32_t>(5, four); }, kContainerTooShort, kInvalidArgument,
                   "host view longer than its container");
    // Neither 3 nor 6 bytes fits evenly with the 4-byte elements underneath, whereas 2 and 8 do
    // and are accepted further down. This refusal carries kUnspecifiedFailure, not
    // kInvalidArgument.
    expect_refusal([&] { pelkar::array_view<std::array<char, 3>>{data}; }, kBadElementSize, pelkar::kUnspecifiedFailure,
                   "3-byte elements");
    expect_refusal([&] { pelkar::array_view<std::array<char, 6>>{data}; }, kBadElementSize, pelkar::kUnspecifiedFailure,
                   "6-byte elements");
    // Eight 2-byte elements are 16 bytes, as many as the four words of whole, so only the element
    // sizes differ.
    std::vector<std::uint16_t> halves(8);
    expect_refusal([&] { pelkar::copy(whole, pelkar::array_view<std::uint16_t>(8, halves)); }, kCopyFailed,
                   kInvalidArgument, "copy between unequal element sizes");
    // The move is made from a second view, so whole stays usable for the cases that follow. The
    // view that took the memory is the valid partner in both copies, leaving the moved-from one as
    // the sole fault.
    pelkar::array_view<std::uint32_t> moved_from = whole;
    const auto taken = std::move(moved_from);
    expect_refusal([&] { pelkar::copy(moved_from, taken); }, kMovedFromView, kInvalidArgument,  // NOLINT
                   "copy from a moved-from view");
    EXPECT_EQ(moved_from.get_extent(), 0);  // NOLINT(bugprone-use-after-move)
    expect_refusal([&] { pelkar::copy(taken, moved_from); }, kMovedFromView, kInvalidArgument,  // NOLINT
                   "copy into a moved-from view");
    std::vector<std::uint32_t> two(2);
    expect_refusal([&] { pelkar::copy(whole, pelkar::array_view<std::uint32_t>(2, two)); }, kSourceTooLong,
                   kInvalidArgument, "copy into a shorter view");
    expect_refusal([&] { pelkar::array_view<std::uint32_t>(4, static_cast<std::uint32_t*>(nullptr)); },
                   "Invalid - the host memory of an array_view must not be null.", kInvalidArgument,
                   "host view of no memory");
    // Elements 3 and 4 are asked for, and the last one in the view is 3.
    expect_refusal([&] { (void)whole.section(3, 2); }, "Invalid - the section must lie inside the array_view.",
                   kInvalidArgument, "section past the end");
    expect_refusal([&] { (void)pelkar::accelerator("no/such/device"); },
                   "Invalid - no accelerator has the device path \"no/such/device\".", kInvalidArgument,
                   "unknown device path");

    // The host emulation's memory is the process's: a 32-bit build holds no
    // 4 GiB array there. (A Vulkan device's memory is its own.)
    if (sizeof(void*) == 4 && on.get_accelerator().get_kind() == pelkar::device_kind::host_emulation) {
        // 2^30 elements is a valid int extent, but at 4 bytes each it comes to 4294967296 bytes,
        // one more than a 32-bit size can express. The message is searched for a fragment only.
        try {
            pelkar::array(1 << 30, {}, on);
            ADD_FAILURE() << "a 4 GiB array in a 32-bit host emulation";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_NE(std::string(e.what()).find("cannot hold an array of 4294967296 bytes"), std::string::npos)
                << e.what();
            EXPECT_EQ(e.get_error_code(), pelkar::kOutOfDeviceMemory);
        }
    }
    // Elements beyond a shorter source are zeros.
    pelkar::array padded(5, std::span(four).first(2), on);
    // Filled with 9 so that the zeros expected in the last three places must have come from the
    // array.
    std::vector<std::uint32_t> padded_back(5, 9);
    pelkar::copy(pelkar::array_view<std::uint32_t>(padded), pelkar::array_view<std::uint32_t>(5, padded_back));
    EXPECT_EQ(padded_back, (std::vector<std::uint32_t>{1, 2, 0, 0, 0}));

    // Views of other element sizes over the same words are fine, while they
    // hold whole elements: a last half element would be dropped unseen.
    EXPECT_EQ(pelkar::array_view<std::uint16_t>(data).get_extent(), 8);
    EXPECT_EQ(pelkar::array_view<std::uint64_t>(data).get_extent(), 2);
    // Three words are 12 bytes: one and a half 8-byte elements, which is refused, but six 2-byte
    // ones, which is fine.
    pelkar::array odd(3, std::span(four).first(3), on);
    expect_refusal([&] { pelkar::array_view<std::uint64_t>{odd}; },
                   "Invalid - an array_view of 8-byte elements cannot cover 12 bytes: that is no whole number "
                   "of elements.",
                   kInvalidArgument, "8-byte elements over 3 words");
    EXPECT_EQ(pelkar::array_view<std::uint16_t>(odd).get_extent(), 6);

    // Nothing was written anywhere.
    std::vector<std::uint32_t> back(4);
    // data must still hold 1 to 4, and both copy targets their initial zeros.
    pelkar::copy(whole, pelkar::array_view<std::uint32_t>(4, back));
    EXPECT_EQ(back, four);
    EXPECT_EQ(two, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(halves, std::vector<std::uint16_t>(8));
}

// A moved-from array holds nothing: every use of it is refused, the one that
// took its memory works, and an array moved into it makes it whole again.
TEST_P(RuntimeErrors, AMovedFromArrayIsRefusedEverywhere) {
    // Arrays have their own message, distinct from the one for moved-from views, and every use
    // below must give exactly this one.
    constexpr const char* kMovedFrom = "Invalid - the array was moved from: it holds no memory and no accelerator.";
    const std::vector<std::uint32_t> values{5, 6, 7};
    pelkar::array x(3, values, view());
    pelkar::array y(std::move(x));
    // z starts with memory of its own, so the assignment has something to replace. Between them, x
    // and y cover both ways of being emptied: x by move construction, y by move assignment.
    pelkar::array z(1, {}, view());
    z = std::move(y);  // y too is moved from now
    for (pelkar::array* gone : {&x, &y}) {
        EXPECT_EQ(gone->get_extent(), 0);
        // The lambdas refer to the loop's gone, so they are called within the same iteration.
        const std::pair<const char*, std::function<void()>> uses[] = {
            {"its accelerator's path", [&] { (void)gone->get_accelerator_view().get_accelerator().get_device_path(); }},
            {"a Reducer on its view", [&] { pelkar::Reducer{gone->get_accelerator_view()}; }},
            {"an array on its view", [&] { pelkar::array(3, {}, gone->get_accelerator_view()); }},
            {"a view of it", [&] { pelkar::array_view<std::uint32_t>{*gone}; }},
            {"a 64-bit view of it", [&] { pelkar::array_view<std::uint64_t>{*gone}; }},
        };
        for (const auto& [what, use] : uses)
            expect_refusal(use, kMovedFrom, pelkar::kInvalidArgument,
                           std::string(what) + (gone == &x ? " (x)" : " (y)"));
    }
    pelkar::Reducer reducer(view());
    // 5 + 6 + 7 = 18, first from z, which now holds the values, then from x once they have been
    // moved back.
    EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(z)), 18u);
    x = std::move(z);
    EXPECT_EQ(x.get_extent(), 3);
    EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(x)), 18u);
}

// The same Reducer serves both calls: a refused reduce must leave nothing behind that spoils the
// next sum.
TEST_P(RuntimeErrors, ReducerIsRightAgainAfterAFailedCall) {
    pelkar::Reducer reducer(view());
    const auto values = pelkar_test::random_values(70000, 5);
    pelkar::array data(static_cast<int>(values.size()), values, view());
    pelkar::array_view<std::uint32_t> gone(data);
    // kept takes over the view of data, so the values stay reachable while gone is refused.
    const pelkar::array_view<std::uint32_t> kept = std::move(gone);
    expect_refusal([&] { reducer.reduce(gone); }, kMovedFromView,  // NOLINT
                   pelkar::kInvalidArgument, "reduce of a moved-from view");
    EXPECT_EQ(reducer.reduce(kept), pelkar_test::plain_sum(values));
}

TEST(RuntimeErrorsAcrossAccelerators, ReducerRefusesAViewOfAnotherAccelerator) {
    const auto all = pelkar::accelerator::get_all();
    // With one accelerator there is no foreign view to offer, so the test is skipped, except where
    // CI promises a second one: there FAIL returns first, and a missing driver cannot pass as a
    // skip.
    if (all.size() < 2) {
        // In CI a Vulkan build must find lavapipe, the second accelerator.
        if (pelkar_test::built("vulkan") && std::getenv("CI") != nullptr)
            FAIL() << "CI is set, so lavapipe must be listed";
        GTEST_SKIP() << "needs two accelerators";
    }
    std::vector<std::uint32_t> values{1, 2, 3};
    pelkar::array elsewhere(3, values, all[1].get_default_view());
    pelkar::Reducer reducer(all[0].get_default_view());
    expect_refusal([&] { reducer.reduce(pelkar::array_view<std::uint32_t>(elsewhere)); },
                   "Invalid - a launch binding lives on another accelerator.", pelkar::kInvalidArgument,
                   "reduce of a view on another accelerator");
    // The same values on the Reducer's own accelerator give 1 + 2 + 3 = 6, so the refusal was
    // about where the view lives, and the Reducer still works after it.
    pelkar::array here(3, values, all[0].get_default_view());
    EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(here)), 6u);
}

}  // namespace
