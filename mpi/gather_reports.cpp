#include "gather_reports.hpp"

#include <string>

#include "mpi_call.hpp"

namespace pelkar::mpi {

std::vector<RankReport> gather_reports(MPI_Comm comm, const RankReport& mine) {
    int rank = 0, ranks = 1;
    check_mpi(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    check_mpi(MPI_Comm_size(comm, &ranks), "MPI_Comm_size");

    const std::string bytes = encode(mine);
    const int size = static_cast<int>(bytes.size());
    std::vector<int> sizes(rank == 0 ? static_cast<std::size_t>(ranks) : 0);
    check_mpi(MPI_Gather(&size, 1, MPI_INT, sizes.data(), 1, MPI_INT, 0, comm), "MPI_Gather");

    std::vector<int> offsets(sizes.size());
    std::size_t total = 0;
    for (std::size_t r = 0; r < sizes.size(); ++r) {
        offsets[r] = static_cast<int>(total);
        total += static_cast<std::size_t>(sizes[r]);
    }
    // Gatherv's offsets are ints: reports of a few hundred bytes reach that
    // limit past ten million ranks, far beyond where a gather at one rank is
    // the right design anyway (see docs/mpi.md).
    std::string all(total, '\0');
    check_mpi(MPI_Gatherv(bytes.data(), size, MPI_CHAR, all.data(), sizes.data(), offsets.data(), MPI_CHAR, 0, comm),
              "MPI_Gatherv");

    std::vector<RankReport> reports;
    for (std::size_t r = 0; r < sizes.size(); ++r)
        reports.push_back(decode(
            std::string_view(all).substr(static_cast<std::size_t>(offsets[r]), static_cast<std::size_t>(sizes[r]))));
    return reports;
}

}  // namespace pelkar::mpi
