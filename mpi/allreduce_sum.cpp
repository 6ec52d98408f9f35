#include <pelkar/mpi.hpp>

#include <exception>
#include <string>

#include "mpi_call.hpp"

namespace pelkar::mpi {

std::uint32_t allreduce_sum(MPI_Comm comm, Reducer& reducer, array_view<std::uint32_t> values) {
    return allreduce_sum(comm, [&] { return reducer.reduce(values); });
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
    if (total[1] != 0) {
        int ranks = 0;
        check_mpi(MPI_Comm_size(comm, &ranks), "MPI_Comm_size");
        throw runtime_exception("The distributed sum has no total: " + std::to_string(total[1]) + " of " +
                                    std::to_string(ranks) + " ranks failed to sum their part.",
                                kUnspecifiedFailure);
    }
    return total[0];
}

}  // namespace pelkar::mpi
