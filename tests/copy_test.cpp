// Copies between every kind of memory, as a table of cases run on every
// accelerator: whole views and sections at non-zero positions on both sides,
// destinations longer than the source, nested sections, overlapping sections
// of one array and copies above one of Vulkan's staging chunks (16 MiB). Each
// case checks all of the destination's memory: the copied window and its
// untouched neighbours.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accelerators.hpp"
#include "refusals.hpp"
#include "test_data.hpp"

namespace {

using pelkar::array;
using pelkar::array_view;

// Where a side of a copy lives: on the accelerator under test, in host
// memory, on another accelerator, or (for a destination) in the very memory
// of the source.
enum class Memory { device, host, other_device, source };

struct Side {
    Memory memory;
    // Also the length of the contents made for this side. For Memory::source it has to equal the
    // source's size, since the expected destination then starts out as the source's contents.
    int size;                                   // words of the memory
    // Each position counts from the start of the section before it, not from the start of the
    // memory.
    std::vector<std::pair<int, int>> sections;  // applied in turn (position, extent); none: the whole view
};

struct CopyCase {
    const char* label;
    Side src;
    // Its final view is at least as long as the source's; whatever lies beyond the copied words
    // has to keep its old value.
    Side dst;
};

// In words of four bytes: 16777216 / 4 = 4194304. The large cases copy 4000 words more than this,
// so one chunk cannot hold them.
constexpr int kChunkWords = (16 << 20) / 4;  // Vulkan's staging chunk

// Memory::source may stand only on the destination side: as a source it would give an empty Store.
const CopyCase kCases[] = {
    {"device to host, whole", {Memory::device, 1000, {}}, {Memory::host, 1000, {}}},
    {"host to device, whole", {Memory::host, 1000, {}}, {Memory::device, 1000, {}}},
    {"device to device, whole", {Memory::device, 1000, {}}, {Memory::device, 1000, {}}},
    {"host to host, whole", {Memory::host, 1000, {}}, {Memory::host, 1000, {}}},
    {"device to host, sections", {Memory::device, 1000, {{3, 500}}}, {Memory::host, 1000, {{7, 500}}}},
    {"host to device, sections", {Memory::host, 1000, {{5, 333}}}, {Memory::device, 1000, {{11, 333}}}},
    {"device to device, sections", {Memory::device, 1000, {{13, 300}}}, {Memory::device, 1000, {{2, 400}}}},
    {"host to host, sections", {Memory::host, 1000, {{1, 998}}}, {Memory::host, 1001, {{2, 999}}}},
    {"device to host, longer destination", {Memory::device, 100, {}}, {Memory::host, 300, {}}},
    {"host to device, longer destination", {Memory::host, 100, {}}, {Memory::device, 300, {{50, 200}}}},
    {"device to device, longer destination", {Memory::device, 100, {}}, {Memory::device, 300, {}}},
    {"device to host, nested sections",
     {Memory::device, 1000, {{100, 800}, {50, 600}, {7, 10}}},
     {Memory::host, 1000, {{200, 700}, {300, 100}}}},
    {"host to device, nested sections",
     {Memory::host, 1000, {{100, 800}, {3, 20}}},
     {Memory::device, 1000, {{10, 900}, {90, 30}}}},
    {"device to device, nested sections",
     {Memory::device, 1000, {{1, 999}, {1, 400}}},
     {Memory::device, 1000, {{500, 500}, {1, 499}, {1, 498}}}},
    {"within one array, forward overlap", {Memory::device, 1000, {{10, 500}}}, {Memory::source, 1000, {{20, 500}}}},
    {"within one array, backward overlap", {Memory::device, 1000, {{20, 500}}}, {Memory::source, 1000, {{10, 500}}}},
    {"within one array, apart", {Memory::device, 1000, {{0, 100}}}, {Memory::source, 1000, {{600, 300}}}},
    {"within host memory, overlap", {Memory::host, 1000, {{10, 500}}}, {Memory::source, 1000, {{15, 500}}}},
    {"across accelerators, sections", {Memory::device, 1000, {{9, 400}}}, {Memory::other_device, 1000, {{21, 450}}}},
    {"across accelerators, back", {Memory::other_device, 1000, {{4, 400}}}, {Memory::device, 1000, {{31, 400}}}},
    {"device to host, above one chunk",
     {Memory::device, kChunkWords + 5000, {{3, kChunkWords + 4000}}},
     {Memory::host, kChunkWords + 5000, {{1000, kChunkWords + 4000}}}},
    {"host to device, above one chunk",
     {Memory::host, kChunkWords + 5000, {{3, kChunkWords + 4000}}},
     {Memory::device, kChunkWords + 5000, {{1000, kChunkWords + 4000}}}},
    {"device to device, above one chunk",
     {Memory::device, kChunkWords + 5000, {{3, kChunkWords + 4000}}},
     {Memory::device, kChunkWords + 5000, {{1000, kChunkWords + 4000}}}},
};

// Memory of one side: a device array, or a host vector.
struct Store {
    // Null means that the memory is the host vector; both methods below choose by this alone.
    std::unique_ptr<array> device;
    std::vector<std::uint32_t> host;

    // The view refers to the Store's memory, so the Store must outlive it and the host vector must
    // not be resized meanwhile.
    array_view<std::uint32_t> whole() {
        return device ? array_view<std::uint32_t>(*device)
                      : array_view<std::uint32_t>(static_cast<int>(host.size()), host);
    }
    // Host memory is returned directly, but device memory comes back through pelkar::copy itself.
    // A fault in whole device-to-host copies can therefore also show up in cases that only write
    // to a device.
    std::vector<std::uint32_t> contents() {
        if (!device) return host;
        // Given its full size before the view is taken, since the copy writes into this storage.
        std::vector<std::uint32_t> back(static_cast<std::size_t>(device->get_extent()));
        pelkar::copy(array_view<std::uint32_t>(*device),
                     array_view<std::uint32_t>(static_cast<int>(back.size()), back));
        return back;
    }
};

// Narrows the view one section at a time. {100, 800}, {50, 600}, {7, 10} gives the 10 words that
// start at word 157 of the memory.
array_view<std::uint32_t> view_of(Store& store, const Side& side) {
    auto view = store.whole();
    for (auto [position, extent] : side.sections) view = view.section(position, extent);
    return view;
}

// The same start as view_of reaches, worked out without the library: 100 + 50 + 7 = 157. The
// expected contents thus do not depend on the section arithmetic under test.
int position_of(const Side& side) {
    int position = 0;
    for (auto [p, extent] : side.sections) position += p;
    return position;
}

class CopyTest : public pelkar_test::OnEveryAccelerator {
protected:
    // Another accelerator than the one under test, when the machine has one.
    std::optional<pelkar::accelerator_view> other() const {
        // Accelerators are told apart by path, and the first one that differs is taken.
        for (const auto& a : pelkar::accelerator::get_all())
            if (a.get_device_path() != GetParam().path) return a.get_default_view();
        return std::nullopt;
    }

    // Fills one of the two members. Memory::source matches no branch and leaves the Store empty,
    // so the caller has to use the source's Store instead.
    Store make(Memory memory, const std::vector<std::uint32_t>& contents) const {
        Store store;
        if (memory == Memory::host) store.host = contents;
        if (memory == Memory::device)
            store.device = std::make_unique<array>(static_cast<int>(contents.size()), contents, view());
        // Needs other() to hold a value; the test skips the cases across accelerators when it does
        // not.
        if (memory == Memory::other_device)
            store.device = std::make_unique<array>(static_cast<int>(contents.size()), contents, *other());
        return store;
    }
};
PELKAR_ON_EVERY_ACCELERATOR(CopyTest);

TEST_P(CopyTest, CopiesTheSourceAndLeavesTheNeighboursAlone) {
    for (const CopyCase& c : kCases) {
        const bool across = c.src.memory == Memory::other_device || c.dst.memory == Memory::other_device;
        if (across && !other()) continue;  // RuntimeErrorsAcrossAccelerators says whether there are two
        SCOPED_TRACE(c.label);
        const auto src_before = pelkar_test::random_values(static_cast<std::size_t>(c.src.size), c.src.size);
        Store src = make(c.src.memory, src_before);
        const bool same_memory = c.dst.memory == Memory::source;
        std::vector<std::uint32_t> dst_before(static_cast<std::size_t>(c.dst.size));
        // Every word carries its own index, so a neighbour that was overwritten or moved is seen.
        // The largest index here, 4199303, is below 2^24 and leaves the top byte at 0xA5.
        for (std::size_t k = 0; k < dst_before.size(); ++k) dst_before[k] = 0xA5000000u + static_cast<std::uint32_t>(k);
        // Nothing but the source's values is ever written to shared memory, so those are what the
        // neighbours must keep.
        if (same_memory) dst_before = src_before;
        Store dst_store = same_memory ? Store{} : make(c.dst.memory, dst_before);
        // In shared memory both views are taken from the one Store, which is what makes their
        // sections overlap.
        Store& dst = same_memory ? src : dst_store;

        const auto src_view = view_of(src, c.src);
        pelkar::copy(src_view, view_of(dst, c.dst));

        auto expected = dst_before;
        // The source's length decides how much changes: 300 words copied into {2, 400} alter words
        // 2 to 301, and words 302 to 401 must stay.
        const int count = src_view.get_extent();
        // Reads the saved source, not the live memory. For {10, 500} onto {20, 500}, word 20 is
        // overwritten, yet its old value must arrive at word 30.
        std::memmove(expected.data() + position_of(c.dst), src_before.data() + position_of(c.src),
                     static_cast<std::size_t>(count) * 4);
        const auto got = dst.contents();
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by one
        // size.
        ASSERT_EQ(got.size(), expected.size()) << c.label;
        std::size_t wrong = 0, first_wrong = 0;
        // Runs from the end down, so the last mismatch recorded is the lowest index. The whole
        // case gives one message, however many words differ.
        for (std::size_t k = got.size(); k-- > 0;) {
            if (got[k] != expected[k]) ++wrong, first_wrong = k;
        }
        EXPECT_EQ(wrong, 0u) << c.label << ": first wrong entry " << first_wrong << " of the destination";
        // Where the memory is shared, the copy changes the source rightly.
        if (!same_memory) {
            EXPECT_TRUE(src.contents() == src_before) << c.label << ": the source changed";
        }
    }
}

// A section that does not lie inside its view is refused, before anything is
// copied.
TEST_P(CopyTest, RefusesSectionsOutsideTheirView) {
    const auto values = pelkar_test::random_values(16, 3);
    array data(16, values, view());
    std::vector<std::uint32_t> host(16, 7);
    const array_view<std::uint32_t> device_view(data), host_view(16, host);
    // The inner position and extent count from the outer section. With outer {2, 8}, {5, 4} ends
    // at 9, past 8, though it would cover words 7 to 10 of the 16. Likewise -1 would be word 1 of
    // the memory, but lies outside the section.
    const struct {
        const char* label;
        int outer_position, outer_extent, position, extent;
    } cases[] = {
        {"negative position", 0, 16, -1, 4},        {"very negative position", 0, 16, -2147483647, 4},
        {"position past the end", 0, 16, 16, 1},    {"end past the end", 0, 16, 13, 4},
        {"extent past the end", 0, 16, 0, 17},      {"inside the memory, past the end of a section", 2, 8, 5, 4},
        {"negative inside a section", 2, 8, -1, 2},
    };
    for (const auto* whole : {&device_view, &host_view}) {
        for (const auto& c : cases) {
            // Valid in every case and made outside the lambda, so only the inner section or the
            // copy can supply the expected refusal.
            const auto outer = whole->section(c.outer_position, c.outer_extent);
            pelkar_test::expect_refusal([&] { pelkar::copy(*whole, outer.section(c.position, c.extent)); },
                                        "Invalid - the section must lie inside the array_view.",
                                        pelkar::kInvalidArgument,
                                        std::string(c.label) + (whole == &host_view ? " (host)" : " (device)"));
        }
    }
    // Read only after all the cases have run, so a word moved by any of the refused device copies
    // would show here.
    std::vector<std::uint32_t> back(16);
    pelkar::copy(device_view, array_view<std::uint32_t>(16, back));
    EXPECT_EQ(back, values);
    EXPECT_EQ(host, std::vector<std::uint32_t>(16, 7));
}

}  // namespace
