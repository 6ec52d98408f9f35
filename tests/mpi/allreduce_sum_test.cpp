// The distributed sum, run under mpirun with 1, 2 and 4 ranks: each rank
// recomputes every rank's data, so each checks the total against a plain
// host sum of all of it.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <pelkar/mpi.hpp>

#include "accel/host/testing.hpp"
#include "tests/accelerators.hpp"
#include "tests/exact_reference.hpp"
#include "tests/test_data.hpp"

namespace {

using pelkar::mpi::allreduce_sum;

int world_rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int world_size() {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

// Rank r's part: sizes differ from rank to rank (one of them a single
// element, one not a multiple of any tile), values from the whole 32-bit
// range so that the total wraps.
std::vector<std::uint32_t> part_of(int rank) {
    static constexpr std::size_t kSizes[] = {65'543, 1, 1'048'576, 4'099};
    return pelkar_test::random_values(kSizes[static_cast<std::size_t>(rank) % 4],
                                      1000 + static_cast<std::uint32_t>(rank));
}

std::uint32_t expected_total() {
    std::uint32_t total = 0;
    for (int r = 0; r < world_size(); ++r) total += pelkar_test::plain_sum(part_of(r));
    return total;
}

class AllreduceSum : public pelkar_test::OnEveryAccelerator {};

TEST_P(AllreduceSum, IsTheSumOfEveryRanksPart) {
    const std::vector<std::uint32_t> mine = part_of(world_rank());
    pelkar::array data(static_cast<int>(mine.size()), mine, view());
    pelkar::Reducer reducer(view());
    EXPECT_EQ(allreduce_sum(MPI_COMM_WORLD, reducer, pelkar::array_view<std::uint32_t>(data)), expected_total());
}

PELKAR_ON_EVERY_ACCELERATOR(AllreduceSum);

// One data set, split unevenly among however many ranks there are: every
// rank count must give the bits of the whole data's exact sum rounded once,
// which the test's own reference computes.
template <typename T>
std::vector<T> whole_data() {
    std::vector<T> values(200003);
    std::mt19937_64 random(77);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint64_t r = random();
        // Small integers where every element counts, and wide exponents.
        values[i] = i % 2 == 0 ? static_cast<T>(static_cast<int>(r % 2001) - 1000)
                               : std::ldexp(static_cast<T>(static_cast<std::int64_t>(r >> 40) - (1 << 23)),
                                            static_cast<int>(r % 90) - 60);
    }
    return values;
}

// Rank r's part of n: the ranks' shares grow with their number, so no two
// rank counts cut the data in the same places.
std::pair<std::size_t, std::size_t> share_of(int rank, int ranks, std::size_t n) {
    const auto weight = [](int r) { return static_cast<std::size_t>(r + 1) * (r + 1); };
    std::size_t all = 0, before = 0;
    for (int r = 0; r < ranks; ++r) {
        all += weight(r);
        if (r < rank) before += weight(r);
    }
    const std::size_t first = n * before / all, last = n * (before + weight(rank)) / all;
    return {first, last - first};
}

class AllreduceExactSum : public pelkar_test::OnEveryAccelerator {};

template <typename T>
void check_exact_total(const pelkar::accelerator_view& on) {
    const std::vector<T> all = whole_data<T>();
    const auto [first, count] = share_of(world_rank(), world_size(), all.size());
    const std::vector<T> mine(all.begin() + static_cast<std::ptrdiff_t>(first),
                              all.begin() + static_cast<std::ptrdiff_t>(first + count));
    pelkar::array data(static_cast<int>(mine.size()), mine, on);
    pelkar::Reducer reducer(on);
    const T total = allreduce_sum(MPI_COMM_WORLD, reducer, pelkar::array_view<T>(data));
    const T expected = pelkar_test::exact_reference_sum<T>(all);
    EXPECT_EQ(std::memcmp(&total, &expected, sizeof(T)), 0) << total << " against " << expected;
}

TEST_P(AllreduceExactSum, FloatsGiveTheWholeDatasBitsForAnyRankCount) { check_exact_total<float>(view()); }
TEST_P(AllreduceExactSum, DoublesGiveTheWholeDatasBitsForAnyRankCount) { check_exact_total<double>(view()); }

PELKAR_ON_EVERY_ACCELERATOR(AllreduceExactSum);

class AllreduceSumFailure : public testing::Test {
protected:
    void TearDown() override { pelkar::host::testing::fail_nth(pelkar::host::testing::operation::launch, 0); }
};

// Each rank in turn fails its reduce (a launch fault of the host emulation),
// then all ranks fail at once. No rank may hang; the failing rank gets its
// own error, the others a count; and the next sum is right again.
TEST_F(AllreduceSumFailure, LeavesNoRankWaitingAndTheNextSumIsRight) {
    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();
    const std::vector<std::uint32_t> mine = part_of(world_rank());
    pelkar::array data(static_cast<int>(mine.size()), mine, host);
    pelkar::Reducer reducer(host);
    const pelkar::array_view<std::uint32_t> values(data);
    const int ranks = world_size();
    for (int failing = 0; failing <= ranks; ++failing) {
        const bool all_fail = failing == ranks;
        const bool i_fail = all_fail || failing == world_rank();
        const int failures = all_fail ? ranks : 1;
        SCOPED_TRACE(all_fail ? "every rank fails" : "rank " + std::to_string(failing) + " fails");
        if (i_fail) pelkar::host::testing::fail_nth(pelkar::host::testing::operation::launch, 1);
        try {
            allreduce_sum(MPI_COMM_WORLD, reducer, values);
            ADD_FAILURE() << "no exception";
        } catch (const pelkar::runtime_exception& e) {
            const std::string count = std::to_string(failures) + " of " + std::to_string(ranks) + " ranks failed";
            if (i_fail) {
                EXPECT_EQ(std::string(e.what()).find("ranks failed"), std::string::npos)
                    << "a failing rank gets its own error: " << e.what();
            } else {
                EXPECT_NE(std::string(e.what()).find(count), std::string::npos) << e.what();
                EXPECT_EQ(e.get_error_code(), pelkar::kUnspecifiedFailure);
            }
        }
        EXPECT_EQ(allreduce_sum(MPI_COMM_WORLD, reducer, values), expected_total());
    }
}

// Not only runtime_exception: any exception of a rank's part must still let
// the collective complete.
TEST(AllreduceSumOfAPart, ACallerErrorOfAnyTypeIsRethrownOnItsRank) {
    const bool i_fail = world_rank() == world_size() - 1;
    if (i_fail) {
        EXPECT_THROW(allreduce_sum(MPI_COMM_WORLD, []() -> std::uint32_t { throw std::bad_alloc(); }), std::bad_alloc);
    } else if (world_size() > 1) {
        EXPECT_THROW(allreduce_sum(MPI_COMM_WORLD, [] { return 1u; }), pelkar::runtime_exception);
    }
    EXPECT_EQ(allreduce_sum(MPI_COMM_WORLD, [] { return 0xFFFF'FFFFu; }),
              0u - static_cast<std::uint32_t>(world_size()));
}

TEST(AllreduceSumOfAPart, AFailingMpiCallIsARuntimeExceptionThatNamesIt) {
    try {
        allreduce_sum(MPI_COMM_NULL, [] { return 1u; });
        ADD_FAILURE() << "no exception";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find("MPI_Allreduce failed: "), std::string::npos) << e.what();
        EXPECT_EQ(e.get_error_code(), pelkar::kUnspecifiedFailure);
    }
}

}  // namespace
