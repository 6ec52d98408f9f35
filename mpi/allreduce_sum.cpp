#include <pelkar/mpi.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <string>

#include "mpi_call.hpp"

namespace pelkar::mpi {

std::uint32_t allreduce_sum(MPI_Comm comm, Reducer& reducer, array_view<std::uint32_t> values) {
    return allreduce_sum(comm, [&] { return reducer.reduce(values); });
}

namespace {

[[noreturn]] void throw_ranks_failed(MPI_Comm comm, std::uint64_t failed) {
    int ranks = 0;
    check_mpi(MPI_Comm_size(comm, &ranks), "MPI_Comm_size");
    throw runtime_exception("The distributed sum has no total: " + std::to_string(failed) + " of " +
                                std::to_string(ranks) + " ranks failed to sum their part.",
                            kUnspecifiedFailure);
}

}  // namespace

template <exactly_summed T>
T allreduce_exact_sum(MPI_Comm comm, const std::function<exact_sum<T>()>& local_sum) {
    // The counts, and one more that is 1 where the rank has no part: one
    // MPI_SUM adds the ranks' exact sums and counts the ranks that failed.
    constexpr std::size_t kCounts = exact_sum<T>::kCounts;
    std::array<std::int64_t, kCounts + 1> part{};
    std::exception_ptr failure;
    try {
        const auto counts = local_sum().to_counts();
        std::copy(counts.begin(), counts.end(), part.begin());
    } catch (...) {
        failure = std::current_exception();
        part.fill(0);
        part[kCounts] = 1;
    }
    std::array<std::int64_t, kCounts + 1> total{};
    const int result =
        MPI_Allreduce(part.data(), total.data(), static_cast<int>(total.size()), MPI_INT64_T, MPI_SUM, comm);
    if (failure) std::rethrow_exception(failure);
    check_mpi(result, "MPI_Allreduce");
    if (total[kCounts] != 0) throw_ranks_failed(comm, static_cast<std::uint64_t>(total[kCounts]));
    return exact_sum<T>::from_counts(std::span<const std::int64_t, kCounts>(total.data(), kCounts)).value();
}

template float allreduce_exact_sum(MPI_Comm, const std::function<exact_sum<float>()>&);
template double allreduce_exact_sum(MPI_Comm, const std::function<exact_sum<double>()>&);

float allreduce_sum(MPI_Comm comm, Reducer& reducer, array_view<float> values) {
    return allreduce_exact_sum<float>(comm, [&] { return reducer.accumulate(values); });
}

double allreduce_sum(MPI_Comm comm, Reducer& reducer, array_view<double> values) {
    return allreduce_exact_sum<double>(comm, [&] { return reducer.accumulate(values); });
}

std::uint32_t allreduce_sum(MPI_Comm comm, const std::function<std::uint32_t()>& local_sum) {
    // Entry 0 is this rank's sum, entry 1 is 1 when it has none: one
    // MPI_SUM over both gives the total and the number of ranks that failed,
    // in the one latency-bound round trip that the total costs anyway.
    std::uint32_t part[2] = {0, 0};
    std::exception_ptr failure;
    try {
        part[0] = local_sum();
    } catch (...) {
        // Anything, not only runtime_exception: a rank that left the
        // collective out would hang all the others.
        failure = std::current_exception();
        part[1] = 1;
    }
    std::uint32_t total[2] = {0, 0};
    const int result = MPI_Allreduce(part, total, 2, MPI_UINT32_T, MPI_SUM, comm);
    if (failure) std::rethrow_exception(failure);
    check_mpi(result, "MPI_Allreduce");
    if (total[1] != 0) throw_ranks_failed(comm, total[1]);
    return total[0];
}

}  // namespace pelkar::mpi
