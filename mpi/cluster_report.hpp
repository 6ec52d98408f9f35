// What rank 0 prints: on standard output one row per rank, then the
// distributed sum and the overall verdict; on standard error the ranks'
// warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "exact_sum_line.hpp"
#include "rank_report.hpp"

namespace pelkar::mpi {

struct DistributedSum {
    std::optional<std::uint32_t> accelerators;  // the ranks' accelerator sums, combined
    std::optional<std::uint32_t> host;          // the same combination of their host sums
    std::string error;                          // why a total is missing
    ExactSumLine exact;                         // one data set split over the ranks, summed exactly
};

// PASSED only when every rank passed and the two totals agree.
bool cluster_passed(const std::vector<RankReport>& rows, const DistributedSum& total);

// A field the rank could not fill (its accelerator, a sum) shows "-".
void write_cluster_report(std::ostream& out, std::uint32_t elements, std::uint32_t base_seed,
                          const std::vector<RankReport>& rows, const DistributedSum& total);

// Each rank's warnings, one line each, "pelkar_mpi: rank N: warning: ...".
void write_warnings(std::ostream& err, const std::vector<RankReport>& rows);

}  // namespace pelkar::mpi
