// The line that shows the float sums' promise across a cluster: one data set
// of doubles, made from the job's seed and split among the ranks by their
// number, summed exactly on their accelerators and rounded once, so that
// every rank count prints the same bits.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <pelkar/reducer.hpp>

namespace pelkar::mpi {

struct ExactSumLine {
    std::uint64_t values = 0;
    int ranks = 0;
    std::optional<double> sum;
    std::string error;  // why there is no sum
};

// Collective. `reducer` is the rank's own (null where its accelerator
// failed: `rethrow` then throws that rank's failure, and no rank gets a sum).
ExactSumLine sum_one_data_set(MPI_Comm comm, Reducer* reducer, const std::function<void()>& rethrow,
                              std::uint32_t values, std::uint32_t seed);

// "Exact double sum of N values split over R ranks: <value> (bits 0x...)".
void write_exact_sum_line(std::ostream& out, const ExactSumLine& line);

}  // namespace pelkar::mpi
