// How the ranks of a node split its processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "mpi/core_share.hpp"

namespace {

using pelkar::mpi::core_shares;
using Masks = std::vector<std::vector<int>>;

// Consecutive processor numbers in ascending order: cpus(4, 2) is {4, 5}.
std::vector<int> cpus(int first, int count) {
    std::vector<int> list(static_cast<std::size_t>(count));
    std::iota(list.begin(), list.end(), first);
    return list;
}

Masks same_mask(const std::vector<int>& mask, int ranks) { return Masks(static_cast<std::size_t>(ranks), mask); }

// Ranks that start with one mask split it exactly: disjoint, none empty,
// together the whole mask, sizes within one of each other.
struct Split {
    int cpus;
    int ranks;
};

class SplitOfOneMask : public testing::TestWithParam<Split> {};

TEST_P(SplitOfOneMask, IsDisjointCoversTheMaskAndIsEven) {
    const auto [cpu_count, ranks] = GetParam();
    // Processors that are not numbered from 0 nor contiguous, as a batch
    // system's cpuset may give.
    std::vector<int> mask;
    // Gives 3, 5, 7 and so on. Ascending order matters, since the mask is compared below with a
    // sorted collection.
    for (int i = 0; i < cpu_count; ++i) mask.push_back(3 + 2 * i);
    const auto shares = core_shares(same_mask(mask, ranks));
    ASSERT_EQ(shares.size(), static_cast<std::size_t>(ranks));
    // A multiset keeps duplicates, so a processor given to two ranks shows up as an extra entry in
    // the comparison with the mask; a set would hide it.
    std::multiset<int> used;
    std::size_t smallest = mask.size(), largest = 0;
    for (const auto& share : shares) {
        EXPECT_FALSE(share.cpus.empty());
        EXPECT_FALSE(share.shared);
        EXPECT_TRUE(std::is_sorted(share.cpus.begin(), share.cpus.end()));
        used.insert(share.cpus.begin(), share.cpus.end());
        smallest = std::min(smallest, share.cpus.size());
        largest = std::max(largest, share.cpus.size());
    }
    EXPECT_EQ(std::vector<int>(used.begin(), used.end()), mask) << "every processor used exactly once";
    // For 15 processors and 4 ranks the sizes must be three 4s and one 3. Which rank gets the
    // smaller share is left open.
    EXPECT_LE(largest - smallest, 1u);
}

// No case has more ranks than processors, since the test expects every share to be non-empty and
// unshared. The uneven ones leave a remainder: 64 over 3 is 22, 21 and 21.
INSTANTIATE_TEST_SUITE_P(CpusAndRanks, SplitOfOneMask,
                         testing::Values(Split{15, 1}, Split{15, 4}, Split{15, 7}, Split{15, 15}, Split{5, 2},
                                         Split{1, 1}, Split{64, 3}),
                         [](const auto& param_info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and each must be unique.
                             return std::to_string(param_info.param.cpus) + "cpus_" +
                                    std::to_string(param_info.param.ranks) + "ranks";
                         });

TEST(CoreShare, MoreRanksThanProcessorsGiveOneEachRoundRobinAndSayShared) {
    const auto shares = core_shares(same_mask(cpus(0, 5), 7));
    std::vector<int> got;
    for (const auto& share : shares) {
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(share.cpus.size(), 1u);
        got.push_back(share.cpus[0]);
    }
    // Rank r gets processor r modulo 5, so ranks 5 and 6 come back to 0 and 1.
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 0, 1}));
    // Processors 0 and 1 have two ranks; 2 to 4 one each.
    const std::vector<bool> shared = {true, true, false, false, false, true, true};
    // The flag belongs to both ranks on a processor, the first as well as the one that came round
    // later.
    for (std::size_t r = 0; r < shares.size(); ++r) EXPECT_EQ(shares[r].shared, shared[r]) << "rank " << r;
}

TEST(CoreShare, RanksTheLauncherPlacedKeepTheirMasks) {
    // Open MPI binds each of up to two ranks to its own core; bound to
    // sockets, ranks of one socket split it.
    const auto bound = core_shares({{0}, {1}});
    EXPECT_EQ(bound[0].cpus, std::vector<int>{0});
    EXPECT_EQ(bound[1].cpus, std::vector<int>{1});

    // Ranks 0 and 2 have one mask, 1 and 3 the other. Each pair splits its own mask in rank order,
    // so rank 0 gets 0-1 and rank 2 gets 2-3.
    const auto sockets = core_shares({cpus(0, 4), cpus(4, 4), cpus(0, 4), cpus(4, 4)});
    EXPECT_EQ(sockets[0].cpus, cpus(0, 2));
    EXPECT_EQ(sockets[1].cpus, cpus(4, 2));
    EXPECT_EQ(sockets[2].cpus, cpus(2, 2));
    EXPECT_EQ(sockets[3].cpus, cpus(6, 2));
    for (const auto& share : sockets) EXPECT_FALSE(share.shared);
}

TEST(CoreShare, OverlappingMasksThatDifferAreKeptAndSaidShared) {
    // The first two masks have only processors 2 and 3 in common. Rank 0 still keeps all four of
    // its own, and the third rank, which overlaps nobody, is not flagged.
    const auto shares = core_shares({cpus(0, 4), cpus(2, 4), cpus(8, 2)});
    EXPECT_EQ(shares[0].cpus, cpus(0, 4));
    EXPECT_TRUE(shares[0].shared);
    EXPECT_TRUE(shares[1].shared);
    EXPECT_FALSE(shares[2].shared);
}

TEST(CoreShare, AnUnknownMaskStaysEmptyAndTakesNothingFromTheOthers) {
    // The empty mask does not count as a third sharer: the other two ranks halve 0-3 between them.
    const auto shares = core_shares({{}, cpus(0, 4), cpus(0, 4)});
    EXPECT_TRUE(shares[0].cpus.empty());
    EXPECT_EQ(shares[1].cpus, cpus(0, 2));
    EXPECT_EQ(shares[2].cpus, cpus(2, 2));
}

TEST(CoreShare, ListsProcessorsAsRanges) {
    // Two neighbours already form a range, a lone processor stands without a dash, and an empty
    // list gives empty text.
    EXPECT_EQ(pelkar::mpi::cpu_list_text({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
    EXPECT_EQ(pelkar::mpi::cpu_list_text({5}), "5");
    EXPECT_EQ(pelkar::mpi::cpu_list_text({}), "");
}

}  // namespace
