// The checked mode of the host emulation: every instance runs clean under it,
// kernels with a broken tree are caught, and each of its rules holds on its
// own.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "reduction/host/reduce_kernel.hpp"
#include "reduction/kernel_launch.hpp"
#include "reduction/reduce_params.hpp"
#include "tests/row_launch.hpp"
#include "tests/test_data.hpp"

namespace {

using pelkar_test::plain_sum;

// Checked mode is a setting of the host emulation and not of one view, so the fixture switches it
// on before each test and clears it again afterwards, also when an assertion has failed. Otherwise
// it would stay set for whatever test runs next in the program.
class CheckedMode : public testing::Test {
protected:
    void SetUp() override { pelkar::host::testing::set_checked_mode(20261222); }
    void TearDown() override { pelkar::host::testing::set_checked_mode(std::nullopt); }

    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();
};

TEST_F(CheckedMode, EveryInstanceRunsClean) {
    for (const auto& row : pelkar::dispatch_table()) {
        const std::uint32_t block = 2 * row.tile_size;
        // Pairs of element count and tile count. With a tile size of 8, a block is 16 and these
        // are 16 elements in one tile and 192 in three, so each tile gets a whole number of
        // blocks.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> launches{{block, 1}, {4 * block * 3, 3}};
        // Rows without the pow2 limit also take uneven sizes. For a tile size of 8 these are 73
        // elements in two tiles, 15 in one (one short of a block), and a single element in two
        // tiles, which leaves a tile with nothing to add.
        if (!row.pow2) launches.insert(launches.end(), {{4 * block + row.tile_size + 1, 2}, {block - 1, 1}, {1, 2}});
        for (auto [n, tiles] : launches) {
            const auto values = pelkar_test::random_values(n, n);
            const auto partials = pelkar_test::launch_row(row, host, values, tiles);
            // Only the total of the partials is compared, so this does not show which tile summed
            // which elements. A broken access rule needs no assertion here: the launch throws, and
            // that fails the test.
            EXPECT_EQ(plain_sum(partials), plain_sum(values)) << row.kernel->name << ", n = " << n;
        }
    }
    // And the Reducer's own plans.
    pelkar::Reducer reducer(host);
    const auto values = pelkar_test::random_values(70000, 1);
    pelkar::array data(static_cast<int>(values.size()), values, host);
    for (std::uint32_t n : {1u, 2u, 3u, 513u, 1024u, 1025u, 65536u, 70000u})
        EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(data).section(0, static_cast<int>(n))),
                  plain_sum(std::span(values).first(n)))
            << "n = " << n;
}

// Tile size 8, general family, with one fault in its tree.
enum class Fault { missing_barrier, wrong_partner };

// Each phase runs up to a barrier, and in a correct tree of 8 phases 1, 2 and 3 fold at distances
// 4, 2 and 1. A thread then reads only entries that no other thread writes in the same phase. Both
// faults break exactly that.
template <Fault fault>
void broken_phase(const pelkar::HostLaunch& launch, std::uint32_t tile, std::uint32_t phase, std::uint32_t first,
                  std::uint32_t last, pelkar::WatchedSharedMemory& shared) {
    using Correct = pelkar::ReduceKernel<8, false>;
    // The real kernel does phase 0, so that only the folding after it is at fault.
    if (phase == 0) return Correct::checked_phase(launch, tile, 0, first, last, shared);
    for (std::uint32_t l = first; l < last; ++l) {
        if (fault == Fault::missing_barrier && phase == 1) {
            // Threads 2 and 3 write their entries in this step, while threads 0 and 1 read those
            // same entries in the next one. Whichever of the two runs first, the pair conflicts.
            if (l < 4) shared[l] += shared[l + 4];
            if (l < 2) shared[l] += shared[l + 2];  // no barrier between the two steps
            continue;
        }
        // The missing barrier has already folded distances 4 and 2 in phase 1, so only distance 1
        // is left for phase 2. The other fault keeps the full sequence: 8 >> 1 = 4, then 2, then
        // 1.
        const std::uint32_t s = fault == Fault::missing_barrier ? 1u : 8u >> phase;
        // At distance 4, thread 0 reads entry 3 instead of 4, and thread 3 writes entry 3 in the
        // same phase. Distance 1 keeps its right partner, since l + 1 - 1 would be the thread's
        // own entry and no conflict between threads.
        const std::uint32_t partner = fault == Fault::wrong_partner && s > 1 ? l + s - 1 : l + s;
        if (l < s) shared[l] += shared[partner];
    }
}

TEST_F(CheckedMode, CatchesABrokenTree) {
    struct Case {
        const char* name;
        std::uint32_t phases;
        // Every instantiation of the template has the same function type, so the type taken from
        // one fault holds the other as well.
        decltype(&broken_phase<Fault::missing_barrier>) phase;
    };
    const Case cases[] = {
        {"tree_without_a_barrier<8>", 3, &broken_phase<Fault::missing_barrier>},
        {"tree_with_the_wrong_partner<8>", 4, &broken_phase<Fault::wrong_partner>},
    };
    const auto values = pelkar_test::random_values(64, 2);
    pelkar::array data(64, values, host);
    for (const Case& c : cases) {
        // Only the checked mode's entries: this test never leaves it.
        pelkar::HostKernel host_kernel{};
        host_kernel.phase_count = c.phases;
        host_kernel.checked_phase = c.phase;
        // The kernel refers to build, and build to host_kernel, by address, so all three must live
        // until the launch returns.
        const pelkar::KernelBuild build{pelkar::kHostBackEnd, &host_kernel, sizeof host_kernel};
        const pelkar::Kernel kernel{c.name, 8, 8, std::span(&build, 1)};
        const pelkar::ReduceParams params{0, 0, 64, 2};
        std::vector<std::uint32_t> partials(2);
        try {
            pelkar::launch(host, kernel, {2, 8}, pelkar::array_view<std::uint32_t>(data),
                           pelkar::array_view<std::uint32_t>(2, partials), std::as_bytes(std::span(&params, 1)));
            ADD_FAILURE() << c.name << " was not caught";
        } catch (const pelkar::runtime_exception& e) {
            // Names the instance, the tile, both threads and the entry.
            const std::string race =
                "(thread [0-9]+ (reads|writes) entry [0-9]+, which thread [0-9]+ (wrote|read) since the last barrier"
                "|threads [0-9]+ and [0-9]+ both write entry [0-9]+ between two barriers)";
            // The order of the threads decides whether the reader or the writer is reported, so
            // both wordings are accepted. The whole message must match, and the name goes into the
            // pattern unescaped, so it must contain no regex metacharacters.
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(std::string("Checked launch of ") + c.name +
                                                              ", tile [0-9]+: " + race + " \\(seed [0-9]+\\)\\.")))
                << e.what();
        }
    }
}

// One broken kernel per rule of the checked mode, each breaking that rule
// alone whatever order the threads run in: the n-th thread to run is known
// from a count of the calls, not from its number.
std::uint32_t calls_so_far = 0;

enum class Rule { read_after_write, write_after_read, write_after_write, unwritten_read, beyond_the_tile };

// Phase 0 writes entries 0 to 3, each by its own thread; phase 1 breaks the rule.
template <Rule rule>
void breaks_one_rule(const pelkar::HostLaunch&, std::uint32_t, std::uint32_t phase, std::uint32_t first, std::uint32_t,
                     pelkar::WatchedSharedMemory& shared) {
    if (phase == 0) {
        // Entries 4 to 7 stay unwritten for the rule that reads entry 5. Entries 0 and 3 are
        // written before the barrier, so reading them in phase 1 is no violation by itself.
        if (first < 4) shared.write(first, first);
        return;
    }
    // This relies on the checked mode calling the phase once per thread. The eight threads of the
    // tile then get the numbers 0 to 7 in the order they run.
    const std::uint32_t call = calls_so_far++;
    switch (rule) {
    case Rule::read_after_write:  // the first thread writes, the others read it
        if (call == 0)
            shared.write(0, 1);
        else
            shared.read(0);
        break;
    case Rule::write_after_read:  // all read, and the last thread writes
        shared.read(3);
        // Call 7 is the last of the eight, so every other thread has read entry 3 by then.
        if (call == 7) shared.write(3, 1);
        break;
    case Rule::write_after_write: shared.write(2, call); break;
    case Rule::unwritten_read: shared.read(5); break;
    // The tile has entries 0 to 7, so 8 is the first one past its end.
    case Rule::beyond_the_tile: shared.read(8); break;
    }
}

TEST_F(CheckedMode, ReportsEachRuleItBreaks) {
    struct Case {
        const char* name;
        decltype(&breaks_one_rule<Rule::read_after_write>) phase;
        // A regex fragment that fixes the entry but leaves the thread numbers open, as they depend
        // on the running order.
        const char* report;
    };
    const Case cases[] = {
        {"read_after_write<8>", &breaks_one_rule<Rule::read_after_write>,
         "thread [0-9]+ reads entry 0, which thread [0-9]+ wrote since the last barrier"},
        {"write_after_read<8>", &breaks_one_rule<Rule::write_after_read>,
         "thread [0-9]+ writes entry 3, which thread [0-9]+ read since the last barrier"},
        {"write_after_write<8>", &breaks_one_rule<Rule::write_after_write>,
         "threads [0-9]+ and [0-9]+ both write entry 2 between two barriers"},
        {"unwritten_read<8>", &breaks_one_rule<Rule::unwritten_read>,
         "thread [0-9]+ reads entry 5, which no thread has written"},
        {"beyond_the_tile<8>", &breaks_one_rule<Rule::beyond_the_tile>,
         "thread [0-9]+ reaches entry 8, beyond the tile's 8"},
    };
    const auto values = pelkar_test::random_values(16, 3);
    pelkar::array data(16, values, host);
    for (const Case& c : cases) {
        pelkar::HostKernel host_kernel{};
        host_kernel.phase_count = 2;
        host_kernel.checked_phase = c.phase;
        const pelkar::KernelBuild build{pelkar::kHostBackEnd, &host_kernel, sizeof host_kernel};
        const pelkar::Kernel kernel{c.name, 8, 8, std::span(&build, 1)};
        // A single tile, so that calls 0 and 7 are the first and last thread of the same tile.
        // With a second tile the count would run on past 7.
        const pelkar::ReduceParams params{0, 0, 16, 1};
        std::vector<std::uint32_t> partials(1);
        // A caught case ends in the middle of phase 1 and leaves the count where it stopped.
        // Without the reset, the next case would not give number 0 to its first thread.
        calls_so_far = 0;
        try {
            pelkar::launch(host, kernel, {1, 8}, pelkar::array_view<std::uint32_t>(data),
                           pelkar::array_view<std::uint32_t>(1, partials), std::as_bytes(std::span(&params, 1)));
            ADD_FAILURE() << c.name << " was not caught";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(std::string("Checked launch of ") + c.name +
                                                              ", tile 0: " + c.report + " \\(seed [0-9]+\\)\\.")))
                << e.what();
        }
    }
}

}  // namespace
