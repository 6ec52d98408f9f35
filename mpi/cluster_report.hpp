// What rank 0 prints: one row per rank, the ranks' warnings, then the
// distributed sum and the overall verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rank_report.hpp"

namespace pelkar::mpi {

struct DistributedSum {
    std::optional<std::uint32_t> accelerators;  // the ranks' accelerator sums, combined
    std::optional<std::uint32_t> host;          // the same combination of their host sums
    std::string error;                          // why a total is missing
};

// PASSED only when every rank passed and the two totals agree.
bool cluster_passed(const std::vector<RankReport>& rows, const DistributedSum& total);

void write_cluster_report(std::ostream& out, std::uint32_t elements, std::uint32_t base_seed,
                          const std::vector<RankReport>& rows, const DistributedSum& total);

}  // namespace pelkar::mpi
