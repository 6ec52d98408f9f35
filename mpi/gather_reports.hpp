// Every rank's report at rank 0.
#pragma once

#include <mpi.h>

#include <vector>

#include "rank_report.hpp"

namespace pelkar::mpi {

// Collective over `comm`: rank 0 gets every rank's report in rank order, the
// others an empty list. Costs O(ranks) at rank 0: one MPI_Gather of the
// sizes, one MPI_Gatherv of the bytes.
std::vector<RankReport> gather_reports(MPI_Comm comm, const RankReport& mine);

}  // namespace pelkar::mpi
