#include "exact_sum_line.hpp"

#include <bit>
#include <cmath>
#include <exception>
#include <iomanip>
#include <ios>
#include <vector>

#include <pelkar/mpi.hpp>
#include "mpi_call.hpp"

namespace pelkar::mpi {
namespace {

// Value i of the data set: a function of the seed and i alone, so that a
// rank makes just its own share. Signs, and sizes over 2^-30 to 2^30, so
// that a sum in any other order than exactly loses bits.
double value_at(std::uint32_t seed, std::uint64_t i) {
    std::uint64_t x = (std::uint64_t{seed} << 32) + i + 0x9E3779B97F4A7C15u;  // splitmix64
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    const auto significand = static_cast<std::int64_t>(x >> 11) - (std::int64_t{1} << 52);
    return std::ldexp(static_cast<double>(significand), static_cast<int>(x % 61) - 30 - 52);
}

}  // namespace

ExactSumLine sum_one_data_set(MPI_Comm comm, Reducer* reducer, const std::function<void()>& rethrow,
                              std::uint32_t values, std::uint32_t seed) {
    ExactSumLine line;
    int rank = 0;
    check_mpi(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    check_mpi(MPI_Comm_size(comm, &line.ranks), "MPI_Comm_size");
    line.values = values;
    const std::uint64_t first = std::uint64_t{values} * static_cast<std::uint64_t>(rank) / line.ranks;
    const std::uint64_t last = std::uint64_t{values} * static_cast<std::uint64_t>(rank + 1) / line.ranks;
    try {
        line.sum = allreduce_exact_sum<double>(comm, [&] {
            if (reducer == nullptr) rethrow();
            exact_sum<double> sum;
            if (first == last) return sum;  // more ranks than values: this one has none
            std::vector<double> share(static_cast<std::size_t>(last - first));
            for (std::uint64_t i = first; i < last; ++i) share[static_cast<std::size_t>(i - first)] = value_at(seed, i);
            // A view of host memory: the reducer moves it to its accelerator.
            return reducer->accumulate(pelkar::array_view<double>(static_cast<int>(share.size()), share));
        });
    } catch (const std::exception& e) {
        line.error = e.what();
    }
    return line;
}

void write_exact_sum_line(std::ostream& out, const ExactSumLine& line) {
    out << "Exact double sum of " << line.values << " values split over " << line.ranks
        << (line.ranks == 1 ? " rank: " : " ranks: ");
    if (!line.sum) {
        out << "none (" << line.error << ")\n";
        return;
    }
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << std::setprecision(17) << *line.sum << " (bits 0x" << std::hex << std::bit_cast<std::uint64_t>(*line.sum)
        << ")\n";
    out.flags(flags);
    out.precision(precision);
}

}  // namespace pelkar::mpi
