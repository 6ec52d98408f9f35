// The race-checking variant of the shader (reduce_kernel.comp built with
// CHECKED=1): every instance runs clean and sums right, and a tree with any
// one of its barriers left out is reported, whatever order the driver runs the
// threads in. The checked images count conflicts in binding 1 just past the
// tile sums (their number, then the first one found).
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/vulkan_kernel.hpp>
#include "reduction/reduce_params.hpp"
#include "tests/test_data.hpp"

namespace {

struct CheckedImage {
    std::uint32_t tile_size;
    bool pow2;
    std::uint32_t dropped_barrier;  // 0: none; s: the one after the step of distance s (B: after the store)
    std::span<const std::uint32_t> words;
};

struct CheckedFillImage {
    std::uint32_t tile_size;
    bool subgroup;
    std::span<const std::uint32_t> words;
};

// reduce_kernel_checked_<B>_<pow2>_drop<s>[] and kCheckedImages,
// fill_kernel_checked_<B>_<subgroup>[] and kCheckedFillImages, from
// reduction/vulkan/CMakeLists.txt.
#include "checked_kernel_images.inc"

struct CheckedCase {
    std::string path;
    std::size_t image;
};

std::string instance_of(const CheckedImage& image) {
    return "reduce_kernel<" + std::to_string(image.tile_size) + (image.pow2 ? ", pow2>" : ", general>");
}

void PrintTo(const CheckedCase& c, std::ostream* out) {
    const CheckedImage& image = kCheckedImages[c.image];
    *out << instance_of(image) << " checked";
    if (image.dropped_barrier == image.tile_size)
        *out << ", without the barrier after the store";
    else if (image.dropped_barrier)
        *out << ", without the barrier after the step of " << image.dropped_barrier;
    *out << " on " << c.path;
}

std::vector<CheckedCase> checked_cases() {
    std::vector<CheckedCase> cases;
    for (const auto& a : pelkar::accelerator::get_all()) {
        const std::string path(a.get_device_path());
        if (!path.starts_with("vulkan:")) continue;
        // A device that allows fewer threads per tile never runs the larger images.
        for (std::size_t image = 0; image < std::size(kCheckedImages); ++image)
            if (kCheckedImages[image].tile_size <= a.get_limits().max_tile_size) cases.push_back({path, image});
    }
    return cases;
}

std::string case_name(const testing::TestParamInfo<CheckedCase>& info) {
    const CheckedImage& image = kCheckedImages[info.param.image];
    std::size_t device = 0;
    for (const auto& a : pelkar::accelerator::get_all())
        if (a.get_device_path() == info.param.path)
            break;
        else if (a.get_device_path().starts_with("vulkan:"))
            ++device;
    std::string name = "vulkan" + std::to_string(device) + "_reduce_kernel_" + std::to_string(image.tile_size) +
                       (image.pow2 ? "_pow2" : "_general");
    if (image.dropped_barrier == image.tile_size)
        name += "_without_barrier_after_store";
    else if (image.dropped_barrier)
        name += "_without_barrier_after_step_" + std::to_string(image.dropped_barrier);
    return name;
}

// What a checked launch reports about tile-shared memory.
struct Conflicts {
    std::uint32_t count;
    std::uint32_t first;

    std::uint32_t kind() const { return first >> 30; }
    std::uint32_t thread() const { return (first >> 20) & 0x3FF; }
    std::uint32_t other() const { return (first >> 10) & 0x3FF; }  // index + 1; 0x3FF: several readers
    std::uint32_t entry() const { return first & 0x3FF; }
};
enum : std::uint32_t { kReadAfterWrite, kWriteAfterRead, kWriteAfterWrite, kUnwritten };

class CheckedShader : public testing::TestWithParam<CheckedCase> {
protected:
    const CheckedImage& image() const { return kCheckedImages[GetParam().image]; }

    // Launches the image over the first n of `values` in tile_count tiles;
    // returns its tile sums' total and its conflicts.
    std::pair<std::uint32_t, Conflicts> run(const std::vector<std::uint32_t>& values, std::uint32_t n,
                                            std::uint32_t tile_count) const {
        const pelkar::KernelBuild build{pelkar::kVulkanBackEnd, image().words.data(), image().words.size_bytes()};
        const std::string name = instance_of(image()) + " checked";
        const std::uint32_t b = image().tile_size;
        const pelkar::Kernel kernel{name, b, b == 1 ? 0 : b, std::span(&build, 1)};
        const auto view = pelkar::accelerator(GetParam().path).get_default_view();
        pelkar::array input(static_cast<int>(n), std::span(values).first(n), view);
        std::vector<std::uint32_t> output(tile_count + 2, 0);
        const pelkar::array_view<std::uint32_t> output_view(static_cast<int>(output.size()), output);
        const pelkar::ReduceParams params{0, 0, n, tile_count};
        pelkar::launch(view, kernel, {static_cast<int>(tile_count), static_cast<int>(b)},
                       pelkar::array_view<std::uint32_t>(input), output_view, std::as_bytes(std::span(&params, 1)));
        output_view.synchronize();
        return {pelkar_test::plain_sum(std::span(output).first(tile_count)),
                {output[tile_count], output[tile_count + 1]}};
    }
};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CheckedShader);
INSTANTIATE_TEST_SUITE_P(Images, CheckedShader, testing::ValuesIn(checked_cases()), case_name);

TEST_P(CheckedShader, ReportsExactlyTheRacesOfItsTree) {
    const std::uint32_t b = image().tile_size, block = 2 * b;
    const auto values = pelkar_test::random_values(4 * block * 3 + b + 1, b);
    // Whole blocks, several per thread; in the general family ragged tails
    // and a tile with nothing to add as well.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> launches{{block, 1}, {4 * block * 3, 3}};
    if (!image().pow2) launches.insert(launches.end(), {{4 * block * 2 + b + 1, 2}, {block - 1, 1}, {1, 2}});
    for (auto [n, tiles] : launches) {
        const auto [sum, conflicts] = run(values, n, tiles);
        const std::string label = "n = " + std::to_string(n) + ", " + std::to_string(tiles) + " tiles";
        const std::uint32_t s = image().dropped_barrier;
        if (s == 0) {
            EXPECT_EQ(sum, pelkar_test::plain_sum(std::span(values).first(n))) << label;
            EXPECT_EQ(conflicts.count, 0u) << label << ": first conflict word " << std::hex << conflicts.first;
            continue;
        }
        // Without the barrier after step s (or after the store, s = B), thread
        // l < s/2 of the next step reads entry l + s/2 in the same interval as
        // thread l + s/2 writes it: one conflict per such pair and tile, and
        // after the store also a read of an entry not yet written when the
        // read comes first.
        if (s < b)
            EXPECT_EQ(conflicts.count, tiles * (s / 2)) << label;
        else
            EXPECT_TRUE(conflicts.count >= tiles * (s / 2) && conflicts.count <= tiles * s)
                << label << ": " << conflicts.count;
        const std::uint32_t e = conflicts.entry();
        EXPECT_TRUE(e >= s / 2 && e < s) << label << ": entry " << e;
        switch (conflicts.kind()) {
        case kReadAfterWrite:
            EXPECT_EQ(conflicts.thread(), e - s / 2) << label;
            EXPECT_EQ(conflicts.other(), e + 1) << label;
            break;
        case kWriteAfterRead:
            EXPECT_EQ(conflicts.thread(), e) << label;
            EXPECT_TRUE(conflicts.other() == e - s / 2 + 1 || conflicts.other() == 0x3FF) << label;
            break;
        case kUnwritten:
            EXPECT_EQ(s, b) << label << ": only the store's barrier leaves entries unwritten";
            EXPECT_EQ(conflicts.thread(), e - s / 2) << label;
            break;
        default: ADD_FAILURE() << label << ": two writes of entry " << e;
        }
    }
}

// The fill-device kernel's tile-shared steps (the subgroup tree's per-subgroup
// sums, or the whole tree) run clean and sum right, from any view position and
// with tiles that find nothing to read.
struct CheckedFillCase {
    std::string path;
    std::size_t image;
};

void PrintTo(const CheckedFillCase& c, std::ostream* out) {
    const CheckedFillImage& image = kCheckedFillImages[c.image];
    *out << "fill_kernel<" << image.tile_size << (image.subgroup ? ", subgroup>" : ", tile-shared>") << " checked on "
         << c.path;
}

std::vector<CheckedFillCase> checked_fill_cases() {
    std::vector<CheckedFillCase> cases;
    for (const auto& a : pelkar::accelerator::get_all()) {
        if (!a.get_device_path().starts_with("vulkan:")) continue;
        for (std::size_t image = 0; image < std::size(kCheckedFillImages); ++image) {
            const CheckedFillImage& i = kCheckedFillImages[image];
            // A device without subgroup arithmetic refuses the subgroup tree.
            if (i.tile_size <= a.get_limits().max_tile_size && (!i.subgroup || a.get_limits().subgroup_arithmetic))
                cases.push_back({std::string(a.get_device_path()), image});
        }
    }
    return cases;
}

std::string fill_case_name(const testing::TestParamInfo<CheckedFillCase>& info) {
    const CheckedFillImage& image = kCheckedFillImages[info.param.image];
    std::size_t device = 0;
    for (const auto& a : pelkar::accelerator::get_all())
        if (a.get_device_path() == info.param.path)
            break;
        else if (a.get_device_path().starts_with("vulkan:"))
            ++device;
    return "vulkan" + std::to_string(device) + "_fill_kernel_" + std::to_string(image.tile_size) +
           (image.subgroup ? "_subgroup" : "_tile_shared");
}

class CheckedFillShader : public testing::TestWithParam<CheckedFillCase> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CheckedFillShader);
INSTANTIATE_TEST_SUITE_P(Images, CheckedFillShader, testing::ValuesIn(checked_fill_cases()), fill_case_name);

TEST_P(CheckedFillShader, SumsRightWithNoRace) {
    const CheckedFillImage& image = kCheckedFillImages[GetParam().image];
    const std::uint32_t b = image.tile_size;
    const pelkar::KernelBuild build{pelkar::kVulkanBackEnd, image.words.data(), image.words.size_bytes()};
    const pelkar::Kernel kernel{"fill_kernel checked", b, b, std::span(&build, 1)};
    const auto view = pelkar::accelerator(GetParam().path).get_default_view();
    const auto values = pelkar_test::random_values(3 * 4 * b * 5 + 64, b);
    pelkar::array input(static_cast<int>(values.size()), values, view);
    struct Launch {
        int position;
        std::uint32_t n, tiles;
    };
    // Heads of 3, 1 and 2 words, tails of 2 and 1, and tiles with nothing to read.
    for (const Launch l : {Launch{0, 4 * b, 1}, {1, 3 * 4 * b * 5 + 5, 3}, {3, 6, 2}, {2, 4 * b * 2 + 2, 4}}) {
        std::vector<std::uint32_t> output(l.tiles + 2, 0);
        const pelkar::array_view<std::uint32_t> output_view(static_cast<int>(output.size()), output);
        const auto in = pelkar::array_view<std::uint32_t>(input).section(l.position, static_cast<int>(l.n));
        const pelkar::ReduceParams params{static_cast<std::uint32_t>(in.binding_position()), 0, l.n, l.tiles};
        pelkar::launch(view, kernel, {static_cast<int>(l.tiles), static_cast<int>(b)}, in, output_view,
                       std::as_bytes(std::span(&params, 1)));
        output_view.synchronize();
        const std::string label = "position " + std::to_string(l.position) + ", n = " + std::to_string(l.n) + ", " +
                                  std::to_string(l.tiles) + " tiles";
        EXPECT_EQ(pelkar_test::plain_sum(std::span(output).first(l.tiles)),
                  pelkar_test::plain_sum(std::span(values).subspan(l.position, l.n)))
            << label;
        EXPECT_EQ(output[l.tiles], 0u) << label << ": first conflict word " << std::hex << output[l.tiles + 1];
    }
}

}  // namespace
