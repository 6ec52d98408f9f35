// Launches in order, every refusal of launch(), and the choice of the default
// accelerator.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pelkar/back_end/internals.hpp>
#include "accelerators.hpp"
#include "reduction/kernel_launch.hpp"
#include "reduction/reduce_params.hpp"
#include "refusals.hpp"
#include "test_data.hpp"

namespace {

using pelkar::array;
using pelkar::array_view;
using pelkar_test::plain_sum;

// Outputs start out holding this, so an element that a launch fails to write spoils the sums
// compared below, and one that a refused launch does write no longer matches.
constexpr std::uint32_t kSentinel = 0x5EE5EE5Eu;

class LaunchOrder : public pelkar_test::OnEveryAccelerator {
protected:
    // A launch of instance (tile_size, general family) over all of `input`.
    void sum_tiles(std::uint32_t tile_size, std::uint32_t tile_count, const array_view<std::uint32_t>& input,
                   const array_view<std::uint32_t>& output) const {
        // The row is dereferenced unchecked, so tile_size must be one that has a general-family
        // row. Each tile writes one partial sum, so output needs tile_count elements.
        pelkar::launch_reduction(view(), *pelkar::find_dispatch_row(tile_size, false)->kernel,
                                 {static_cast<int>(tile_count), static_cast<int>(tile_size)},
                                 {input, output, static_cast<std::uint32_t>(input.get_extent()), tile_count});
    }
};
PELKAR_ON_EVERY_ACCELERATOR(LaunchOrder);

// Each launch reads the host view that the launch before it wrote, with no
// synchronisation in between: it must see those writes.
TEST_P(LaunchOrder, ChainedLaunchesThroughHostViews) {
    const auto values = pelkar_test::random_values(100000, 23);
    array data(static_cast<int>(values.size()), values, view());
    std::vector<std::uint32_t> level_1(16, kSentinel), level_2(2, kSentinel), total(1, kSentinel);
    const array_view<std::uint32_t> first(16, level_1), second(2, level_2), last(1, total);
    // A blocking copy on the same accelerator after each launch lets the
    // launch finish first where launches run later, so that the next launch
    // finds its writes done and still not in host memory.
    std::vector<std::uint32_t> probe(1);
    // The copy reads data and not first or second, so it doesn't itself bring the chain's partial
    // sums to host memory.
    const auto wait_for_the_launch = [&] {
        pelkar::copy(array_view<std::uint32_t>(data).section(0, 1), array_view<std::uint32_t>(1, probe));
    };
    sum_tiles(64, 16, array_view<std::uint32_t>(data), first);
    wait_for_the_launch();
    // 2 tiles of 8 threads cover blocks of 16 elements, so tile 0 takes all 16 inputs and tile 1
    // starts at element 16, past the end. Tile 1 must still write a zero: a sentinel left in
    // level_2[1] would spoil the total.
    sum_tiles(8, 2, first, second);
    wait_for_the_launch();
    sum_tiles(1, 1, second, last);
    // Only the last view is synchronised before the total is checked. Synchronising first or
    // second any earlier would do the work that the chained launches are meant to do for
    // themselves.
    last.synchronize();
    EXPECT_EQ(total[0], plain_sum(values));
    first.synchronize();
    second.synchronize();
    // Partial sums of any level add up to the sum of the input, so these two checks tell which
    // launch of the chain went wrong when the total does.
    EXPECT_EQ(plain_sum(level_1), plain_sum(values));
    EXPECT_EQ(plain_sum(level_2), plain_sum(values));
}

// Host memory that the program changes between two launches: the second
// launch reads what is there now.
TEST_P(LaunchOrder, SeesHostMemoryChangedBetweenLaunches) {
    auto input = pelkar_test::random_values(5000, 29);
    std::vector<std::uint32_t> partials(3, kSentinel), total(1, kSentinel);
    const array_view<std::uint32_t> input_view(5000, input), partials_view(3, partials), total_view(1, total);

    sum_tiles(128, 3, input_view, partials_view);
    // plain_sum reads the vector directly and not through the view, so the partial sums have to be
    // in host memory by then.
    partials_view.synchronize();
    EXPECT_EQ(plain_sum(partials), plain_sum(input));
    // These writes go straight to the vector, and input_view is not told of them. With blocks of
    // 256 and a step of 768, element 0 belongs to tile 0 and element 4999 (4999 % 768 = 391) to
    // tile 1, so two partial sums must change.
    input[0] += 5;
    input[4999] += 7;
    sum_tiles(128, 3, input_view, partials_view);
    partials_view.synchronize();
    EXPECT_EQ(plain_sum(partials), plain_sum(input)) << "the second launch read the input as it was";

    // A launch's output, changed by the program once synchronised, then read
    // by the next launch.
    partials[1] += 1000;
    // One thread with a step of 2 reads elements 0 and 1, then element 2 alone, since its partner
    // at 3 is past the end.
    sum_tiles(1, 1, partials_view, total_view);
    total_view.synchronize();
    EXPECT_EQ(total[0], plain_sum(input) + 1000);
}

class LaunchRefusals : public pelkar_test::OnEveryAccelerator {};
PELKAR_ON_EVERY_ACCELERATOR(LaunchRefusals);

// Each refusal comes before anything runs: the output keeps its contents.
TEST_P(LaunchRefusals, RefusesWhatCannotRun) {
    using pelkar::kInvalidArgument;
    const auto& row = *pelkar::find_dispatch_row(64, false);
    const pelkar::Kernel no_build{"no_build", 64, 64, {}};
    std::vector<std::uint32_t> values(256, 1);
    array data(256, values, view());
    const array_view<std::uint32_t> input(data);
    // Moving from this view leaves it without a buffer, which the two binding refusals below
    // depend on. The view in taken stays usable, so in the second of them only binding 1 is at
    // fault.
    array_view<std::uint32_t> moved_from = input;
    const array_view<std::uint32_t> taken = std::move(moved_from);
    // Stays empty where the machine lists a single accelerator, and the case that needs a second
    // one is then skipped.
    std::optional<array> elsewhere;
    for (const auto& a : pelkar::accelerator::get_all())
        if (a.get_device_path() != GetParam().path && !elsewhere) elsewhere.emplace(256, values, a.get_default_view());

    std::vector<std::uint32_t> partial(2, kSentinel);
    const array_view<std::uint32_t> output(2, partial);
    // The last two values are the 256 inputs and the 2 tiles, matching the {2, 64} shape used
    // wherever something other than the shape is wrong.
    const pelkar::ReduceParams params{0, 0, 256, 2};
    // Returns a callable, so nothing is launched until the expectation runs it. The shape is
    // captured by copy because the parameter is gone by then; the references lead to objects of
    // the caller, and temporaries among them last until the end of the full expression.
    const auto launch = [&](const pelkar::Kernel& kernel, pelkar::launch_shape shape,
                            const array_view<std::uint32_t>& binding_0, const array_view<std::uint32_t>& binding_1) {
        return [&, shape] {
            pelkar::launch(view(), kernel, shape, binding_0, binding_1, std::as_bytes(std::span(&params, 1)));
            // Brings the result of a launch that does run into partial, where the checks at the
            // end read it.
            binding_1.synchronize();
        };
    };
    const std::string bad_extent = "Invalid - values for each dimension must be > 0";
    pelkar_test::expect_refusal(launch(*row.kernel, {0, 64}, input, output), bad_extent, kInvalidArgument, "no tiles");
    pelkar_test::expect_refusal(launch(*row.kernel, {-3, 64}, input, output), bad_extent, kInvalidArgument,
                                "fewer than no tiles");
    pelkar_test::expect_refusal(launch(*row.kernel, {2, 0}, input, output), bad_extent, kInvalidArgument,
                                "tiles of no threads");
    // Both extents are positive here, so the refusal can only come from the mismatch with the
    // kernel's 64.
    pelkar_test::expect_refusal(launch(*row.kernel, {2, 32}, input, output),
                                "Invalid - the tile size of the launch differs from the kernel's.", kInvalidArgument,
                                "tile size of 32 for a kernel of 64");
    pelkar_test::expect_refusal(launch(*row.kernel, {2, 64}, moved_from, output),  // NOLINT(bugprone-use-after-move)
                                "Invalid - a launch binding has no buffer.", kInvalidArgument,
                                "binding 0 has no buffer");
    pelkar_test::expect_refusal(launch(*row.kernel, {2, 64}, taken, moved_from),  // NOLINT(bugprone-use-after-move)
                                "Invalid - a launch binding has no buffer.", kInvalidArgument,
                                "binding 1 has no buffer");
    if (elsewhere)
        pelkar_test::expect_refusal(launch(*row.kernel, {2, 64}, array_view<std::uint32_t>(*elsewhere), output),
                                    "Invalid - a launch binding lives on another accelerator.", kInvalidArgument,
                                    "binding 0 on another accelerator");
    // The shape takes an int, so a limit of 2147483647 or more cannot be exceeded and adding one
    // to it would overflow. A limit of 65535 is tried with 65536 tiles.
    if (const std::uint32_t most = view().get_accelerator().get_limits().max_tile_count;
        most < static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        pelkar_test::expect_refusal_mentioning(launch(*row.kernel, {static_cast<int>(most) + 1, 64}, input, output),
                                               "more than the " + std::to_string(most) + " that accelerator",
                                               kInvalidArgument, "more tiles than the accelerator allows");
    pelkar_test::expect_refusal_mentioning(launch(no_build, {2, 64}, input, output), "Kernel no_build has no ",
                                           kInvalidArgument, "a kernel with no build for this back end");
    // A build for this back end that points at nothing: never followed.
    const std::string back_end = GetParam().path.substr(0, GetParam().path.find(':'));
    // The build carries the back end's own name, the part of the path before the colon, so that it
    // is found and the null image is what gets refused, not the lack of a build.
    const pelkar::KernelBuild null_builds[] = {{back_end, nullptr, 4096}};
    const pelkar::Kernel null_image{"null_image", 64, 64, null_builds};
    pelkar_test::expect_refusal(launch(null_image, {2, 64}, input, output),
                                "Invalid - kernel null_image has a " + back_end + " build without an image.",
                                kInvalidArgument, "a build with a null image");
    pelkar_test::expect_refusal_mentioning([&] { pelkar::prepare(view(), no_build); }, "Kernel no_build has no ",
                                           kInvalidArgument, "prepare() of a kernel with no build for this back end");
    EXPECT_EQ(partial, std::vector<std::uint32_t>(2, kSentinel)) << "a refused launch wrote its output";

    // And the same launch, right, runs.
    launch(*row.kernel, {2, 64}, input, output)();
    // All inputs are 1 and each tile covers 128 of them, so the two partial sums are 128 each.
    EXPECT_EQ(plain_sum(partial), 256u);
}

// A discrete GPU, else an integrated one, else a virtual one, else the host
// emulation; a CPU-type Vulkan device (or one of no known kind) never.
TEST(DefaultAccelerator, RanksTheKindsInTheDocumentedOrder) {
    using pelkar::device_kind;
    using pelkar::detail::default_rank;
    // A lower rank is preferred. The checks chain, so together they fix the whole order down to
    // the host emulation.
    EXPECT_LT(default_rank(device_kind::discrete_gpu), default_rank(device_kind::integrated_gpu));
    EXPECT_LT(default_rank(device_kind::integrated_gpu), default_rank(device_kind::virtual_gpu));
    EXPECT_LT(default_rank(device_kind::virtual_gpu), default_rank(device_kind::host_emulation));
    EXPECT_LT(default_rank(device_kind::host_emulation), default_rank(device_kind::cpu));
    // Both kinds rank behind the host emulation, but their order relative to each other is left
    // open.
    EXPECT_LT(default_rank(device_kind::host_emulation), default_rank(device_kind::other));
}

// The words PELKAR_ACCELERATOR takes and pelkar_devices prints, which users'
// scripts rely on.
TEST(DefaultAccelerator, NamesEachKindByItsDocumentedWord) {
    using pelkar::device_kind;
    const std::pair<device_kind, std::string_view> words[] = {{device_kind::host_emulation, "host"},
                                                              {device_kind::discrete_gpu, "discrete"},
                                                              {device_kind::integrated_gpu, "integrated"},
                                                              {device_kind::virtual_gpu, "virtual"},
                                                              {device_kind::cpu, "cpu"},
                                                              {device_kind::other, "other"}};
    for (const auto& [kind, word] : words) EXPECT_EQ(pelkar::kind_name(kind), word);
}

TEST(DefaultAccelerator, IsTheBestRankedOfThoseListed) {
    const auto all = pelkar::accelerator::get_all();
    const pelkar::accelerator chosen;
    EXPECT_EQ(chosen, pelkar::accelerator(pelkar::accelerator::default_accelerator));
    EXPECT_NE(chosen.get_kind(), pelkar::device_kind::cpu) << chosen.get_description();
    // Equal ranks are allowed, because the list may hold the chosen accelerator itself or others
    // of the same kind.
    for (const auto& a : all)
        EXPECT_LE(pelkar::detail::default_rank(chosen.get_kind()), pelkar::detail::default_rank(a.get_kind()))
            << a.get_description() << " ranks above the default " << chosen.get_description();
}

}  // namespace
